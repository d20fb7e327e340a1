"""Sessions: ``start_session()`` attached to the warehouse's engine, in-process, or remote, with
large pandas frames sent to a local engine by file and a failed write's own files removed."""
