"""Every path of reliability/paths.py a few times, for a run under valgrind memcheck."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from reliability import paths  # noqa: E402


def main():
    loops = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    count = 0
    for name, fn in paths.all_paths():
        for _ in range(loops):
            fn()
        count += 1
    paths.widget_cleanup()
    print("valgrind_paths: %d paths x %d calls" % (count, loops))


if __name__ == "__main__":
    main()
