"""Which pandas columns the route by file carries, and their Arrow conversion as Connect makes it.

Connect's ``createDataFrame`` converts a pandas frame to Arrow in one piece (pyspark's
``create_arrow_array_from_pandas``) and the engine takes each column's Spark type from its Arrow
type. The route converts the same way, a part at a time, and carries a column only where the
engine reads its Parquet type back as that same Spark type, value for value: the integers, floats
and booleans (nullable extension types among them), strings (object, ``string``, ``str``,
Arrow-backed), categoricals of those (sent as their values), ``datetime.date`` (DATE), Python
``Decimal`` (DECIMAL(p, s)) and timestamps, naive or zoned (TIMESTAMP: UTC instants).
"""
import decimal

# Arrow types the engine reads back from Parquet as the Spark type Connect gives them.
_PLAIN_TYPES = frozenset(("int8", "int16", "int32", "int64", "float", "double", "bool", "string",
                          "large_string", "date32[day]"))
# Rows looked at for the type of an object column's values.
_SAMPLE = 64


def routable(dtype):
    """Whether a column of this pandas dtype may go by file (its values decide the rest)."""
    import numpy as np
    import pandas as pd

    if isinstance(dtype, np.dtype):
        return dtype.kind in "ifbMO" and dtype.itemsize <= 8
    if isinstance(dtype, pd.CategoricalDtype):
        # Connect sends a categorical as its categories' type.
        return routable(dtype.categories.dtype)
    if isinstance(dtype, pd.ArrowDtype):
        # Timestamps of this kind are not made Spark's by Connect's conversion: its own path.
        import pyarrow as pa

        arrow = dtype.pyarrow_dtype
        return not pa.types.is_timestamp(arrow) and readable(arrow)
    return isinstance(dtype, (pd.DatetimeTZDtype, pd.StringDtype, pd.BooleanDtype, pd.Int8Dtype,
                              pd.Int16Dtype, pd.Int32Dtype, pd.Int64Dtype, pd.Float32Dtype,
                              pd.Float64Dtype))


def readable(arrow_type):
    """Whether the engine reads this Arrow type, as Parquet, back as the type Connect gives it."""
    import pyarrow as pa

    if pa.types.is_timestamp(arrow_type):
        # Spark's TIMESTAMP: UTC instants; the zone's name is not part of the Parquet type.
        return arrow_type.unit == "us" and arrow_type.tz is not None
    if pa.types.is_decimal128(arrow_type):
        return True
    return str(arrow_type) in _PLAIN_TYPES


def spark_types(data):
    """Connect's types for the conversion: timestamps are made Spark's, the rest inferred by Arrow."""
    import pandas as pd
    from pandas.api.types import is_datetime64_dtype
    from pyspark.sql.types import TimestampType

    return [TimestampType() if is_datetime64_dtype(dtype) or isinstance(dtype, pd.DatetimeTZDtype)
            else None for dtype in data.dtypes]


def inferred_whole(column):
    """Whether Connect's one conversion of the whole column decides a type that a part's may not.

    A ``Decimal`` column's precision and scale are the widest of all its values.
    """
    if column.dtype != object:
        return False
    sample = column.iloc[:_SAMPLE].dropna()
    if sample.empty:
        sample = column.dropna().iloc[:_SAMPLE]
    return any(isinstance(value, decimal.Decimal) for value in sample)


def same_types(batch, schema):
    """The part ``batch`` in the types of the first part's ``schema``; None where they differ.

    An object column with no value in a part converts to Arrow's null type; all nulls are exact
    in any type.
    """
    import pyarrow as pa

    if batch.schema == schema:
        return batch
    columns = []
    for column, field in zip(batch.columns, schema):
        if column.type != field.type:
            if not pa.types.is_null(column.type):
                return None
            column = pa.nulls(len(column), field.type)
        columns.append(column)
    return pa.RecordBatch.from_arrays(columns, schema=schema)
