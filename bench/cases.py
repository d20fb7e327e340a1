"""The measured calls: one entry per method and situation.

Each case names the method, the widget values that the instance holds while it is
measured, and the statement that the timing loop runs.  ``o`` is the instance, ``cls``
the class, ``e`` the exception passed to get_exception_message, ``E`` the host's
MelvaroError.
"""

SCHEMA_MISMATCH = (
    "A schema mismatch detected when writing to the Delta table (Table ID: 6f1c2a9e-0b7d-4c55-9a41-2d8e3f0b7c12).\n"
    "To enable schema migration using DataFrameWriter or DataStreamWriter, please set:\n"
    "'.option(\"mergeSchema\", \"true\")'.\n"
    "For other operations, set the session configuration to enable automatic schema merging.\n"
    "\n"
    "Table schema:\n"
    "root\n"
    "-- id: long (nullable = true)\n"
    "-- name: string (nullable = true)\n"
    "\n"
    "\n"
    "Data schema:\n"
    "root\n"
    "-- id: long (nullable = true)\n"
    "-- amount: double (nullable = true)\n"
)

SCHEMA_MISMATCH_ESCAPED = SCHEMA_MISMATCH.replace(
    "-- name: string (nullable = true)\n",
    "-- tags: array<string> (nullable = true)\n"
    "-- attrs: map<string,struct<key:string,value:int>> (nullable = true)\n"
    "-- note: string (nullable = true) -- R&D\n",
)

NO_MATCH = (
    "An error occurred while calling o71.saveAsTable.\n"
    ": java.lang.IllegalStateException: Cannot call methods on a stopped SparkContext.\n"
    "This stopped SparkContext was created at:\n"
    "org.apache.spark.api.java.JavaSparkContext.<init>(JavaSparkContext.scala:58)\n"
)

EXCEPTIONS = {
    "spark": (NameError, "name 'spark' is not defined"),
    "database": (Exception, "Database 'sales' not found"),
    "table": (Exception, "Table `default`.`orders` already exists."),
    "columns": (Exception, "Found invalid character(s) among ' ,;{}()\\n\\t=' in the column names of your schema.\n"
                           "Please use other characters and try again."),
    "schema": (Exception, SCHEMA_MISMATCH),
    "schema_escaped": (Exception, SCHEMA_MISMATCH_ESCAPED),
    "schema_not_found": (Exception, "[SCHEMA_NOT_FOUND] The schema `sales` cannot be found. Verify the spelling "
                                    "and correctness of the schema and catalog."),
    "table_or_view_exists": (Exception, "[TABLE_OR_VIEW_ALREADY_EXISTS] Cannot create table or view "
                                        "`spark_catalog`.`default`.`orders` because it already exists."),
    "no_match": (RuntimeError, NO_MATCH),
}

CALL_OK = "o.{m}()"
CALL_RAISES = "try:\n            o.{m}()\n        except E:\n            pass"

# (id, method, label, widget values (database, table, overwrite table, overwrite schema), exception key, statement)
CASES = [
    ("init", "__init__", "construct an instance", None, None, "cls()"),
    ("render", "render", "", ("", "orders", False, False), None, CALL_OK.format(m="render")),
    ("valid_table", "is_valid_transformation", "valid: table only", ("", "orders", False, False), None,
     CALL_OK.format(m="is_valid_transformation")),
    ("valid_both", "is_valid_transformation", "valid: database and table", ("sales", "orders_2024", False, False),
     None, CALL_OK.format(m="is_valid_transformation")),
    ("empty_table", "is_valid_transformation", "fails: empty table", ("sales", "", False, False), None,
     CALL_RAISES.format(m="is_valid_transformation")),
    ("bad_database", "is_valid_transformation", "fails: '-' in database", ("sales-eu", "orders", False, False),
     None, CALL_RAISES.format(m="is_valid_transformation")),
    ("bad_table", "is_valid_transformation", "fails: '.' in table", ("sales", "orders.2024", False, False), None,
     CALL_RAISES.format(m="is_valid_transformation")),
    ("space_table", "is_valid_transformation", "fails: space in table", ("", "my orders", False, False), None,
     CALL_RAISES.format(m="is_valid_transformation")),
]
for _db in (False, True):
    for _ow in (False, True):
        for _sc in (False, True):
            CASES.append((
                "code_%s%s%s" % ("db" if _db else "nodb", "_ow" if _ow else "", "_sc" if _sc else ""),
                "get_code",
                "%s, overwrite %s, schema %s" % ("database" if _db else "no database", "on" if _ow else "off",
                                                 "on" if _sc else "off"),
                ("sales" if _db else "", "orders", _ow, _sc), None, CALL_OK.format(m="get_code")))
for _key, _label in (("spark", "rule 1: no spark"), ("database", "rule 2: database not found"),
                     ("table", "rule 3: table exists"), ("columns", "rule 4: invalid column names"),
                     ("schema", "rule 5: schema mismatch"), ("schema_escaped", "rule 5, text with & < >"),
                     ("schema_not_found", "error class: schema not found"),
                     ("table_or_view_exists", "error class: table exists"),
                     ("no_match", "no rule matches")):
    CASES.append(("exc_" + _key, "get_exception_message", _label, ("", "orders", False, False), _key,
                  "o.get_exception_message(e)"))

CASE_IDS = [c[0] for c in CASES]


def make_loop(stmt, names=None):
    """A function that runs ``stmt`` n times; compiled here so that every implementation gets the same loop.
    ``names`` become the loop's globals."""
    src = "def loop(n, o, cls, e, E):\n    for _ in range(n):\n        %s\n" % stmt
    ns = dict(names or {})
    exec(compile(src, "<bench loop>", "exec"), ns)
    return ns["loop"]


# The boundary floor: what one attribute read and one call into host code cost from Python byte
# code and through the public C API, on the plain-Python class's instance ``o``. A C-API read is
# ``getattr(o, N)`` less a call of a C function of one argument (``len(N)``); a call from C is
# ``functools.partial``'s call of the host method less its call of ``len``.
FLOOR_LOOPS = [
    ("read_python", "o.database"),
    ("read_c", "getattr(o, N)"),
    ("c_call_base", "len(N)"),
    ("call_python", "f(N)"),
    ("call_c", "p()"),
    ("partial_base", "q()"),
]


EMPTY_LOOP = make_loop("pass")
