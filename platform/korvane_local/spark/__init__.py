"""The Spark side: a session's settings, the few pyspark internals used, the JVM's memory, its
class archive and its death, a write's own files, a Connect server, and the warehouse's engine."""
