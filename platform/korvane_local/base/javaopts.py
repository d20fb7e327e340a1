"""Java options as one `spark.driver.extraJavaOptions` value that splits back into the same options.

Spark splits that value itself, in the launcher (``spark-submit``) and in the driver: whitespace
ends an option, single and double quotes group, a backslash inside double quotes takes the next
character as it is. An option holding a path with a space (a warehouse, a virtual environment)
would otherwise become several arguments, the first of them read by the JVM as its main class.
"""

# What makes an option need quotes: where Spark would cut it, or read it as a quote or an escape.
_SPECIAL = frozenset("\"'\\")


def quote(option):
    """One option as Spark's splitter reads it back unchanged: as it is when that holds already,
    else in double quotes with its backslashes and double quotes escaped."""
    option = str(option)
    if option and not any(c.isspace() or c in _SPECIAL for c in option):
        return option
    return '"%s"' % option.replace("\\", "\\\\").replace('"', '\\"')


def join(options):
    """The value for ``spark.driver.extraJavaOptions`` of a list of options; empty ones are left out."""
    return " ".join(quote(option) for option in options if option)
