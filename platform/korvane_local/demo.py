"""The main job: write a data frame to a Delta table through the plug-in, on the local platform.

    python -m korvane_local.demo [--table NAME] [--database DB [--create-database]] [--overwrite]
                                 [--overwrite-schema] [--csv FILE] [--warehouse DIR] [--master URL]
                                 [--remote sc://HOST:PORT]

Exit status: 0 the table was written; 1 the write failed (the plug-in's notification, or the
engine's first line when the plug-in has none for it, is printed), or Spark did not start;
2 a usage error or a bad input (options, CSV file, warehouse folder, a master that cannot be
reached); 3 the plug-in refused the names. With 2 and 3 nothing has been written or created.

Every step (starting Spark, creating the database, the write, the read-back) ends a failure in
one line that names its cause and what to do, with the full text in a log file that the line names
(``job.terminal``). The steps are in ``job``: the inputs and their checks, the terminal, the
choice of session, what earlier writes left, the write.

The checks that need no third-party package come first, so that a mistake is reported at once,
before Spark starts (and, from scripts/demo.sh, before any set-up).
"""
import sys

# Nothing below needs more than the standard library until the inputs have passed their checks.
from .base import access
from .job import inputs, session_choice, table_write, terminal
from .job.exits import EXIT_ARGS_OK, EXIT_INTERRUPTED, EXIT_USAGE, Refused, Said


def run(args, settings=None):
    """The job's steps in order; returns its exit status. A step that ends the job early raises
    Refused (its line for main to print) or Said (its line printed already)."""
    settings = settings or inputs.job_settings(args)
    addresses = inputs.check_inputs(args, settings)
    if settings.demo_args_only:
        return EXIT_ARGS_OK
    runner = table_write.plugin_runner(args)
    runner.df, source = inputs.data_frame(args)
    terminal.show_frame(runner.df, source)
    inputs.check_server(settings, addresses)
    spark, home = session_choice.start(settings, addresses)
    return table_write.write_and_read_back(args, spark, runner, home)


def main(argv=None):
    try:
        return run(inputs.parse_args(sys.argv[1:] if argv is None else argv))
    except Refused as refused:
        terminal.fail(refused.text)
        return refused.status
    except Said as said:
        return said.status
    except access.UntrustedPath as error:  # found after the first checks (a state file)
        terminal.fail(str(error))
        return EXIT_USAGE
    except KeyboardInterrupt:
        terminal.fail("interrupted")
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
