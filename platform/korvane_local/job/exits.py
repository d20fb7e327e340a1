"""How the main job ends: its exit statuses, and the mistakes that end it in one line."""

PROG = "korvane-demo"

EXIT_WRITTEN = 0
EXIT_WRITE_FAILED = 1
EXIT_USAGE = 2
EXIT_NAMES_REFUSED = 3
EXIT_INTERRUPTED = 130
# Set by scripts/demo.sh to check the arguments before the set-up: parse and check, then stop
# with EXIT_ARGS_OK, which tells the script to go on.
EXIT_ARGS_OK = 99


class Refused(Exception):
    """A mistake the user can mend; carries its exit status and one line of text."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class Said(Exception):
    """The job ends with ``status``; its line is printed already."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


def usage_error(text):
    return Refused(EXIT_USAGE, text)
