package local.korvane.fs;

import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.regex.Pattern;

import org.apache.hadoop.fs.Path;
import org.apache.spark.scheduler.SparkListener;
import org.apache.spark.scheduler.SparkListenerEvent;
import org.apache.spark.sql.SparkSession;
import org.apache.spark.sql.execution.ui.SparkListenerSQLExecutionEnd;
import org.apache.spark.sql.execution.ui.SparkListenerSQLExecutionStart;

import scala.Option;

/**
 * Keeps a Delta table's next snapshot ready. A write to a table first computes the state of the
 * table's current snapshot (its files, sizes and domain metadata: three Spark jobs over the log,
 * about 0.2 s of a small overwrite's 0.5 s); the snapshot a commit installs has not computed it
 * yet. Once the query that committed has ended, its table's new snapshot computes its state here,
 * in the background (DESCRIBE DETAIL reads it), so that the next write finds it done. A write that
 * comes meanwhile waits for the same computation instead of starting its own.
 *
 * <p>The log's file system tells of each commit ({@link #committed}); Spark's listener bus tells
 * when a query ends. Registered through {@code spark.extraListeners}.
 */
public class NextSnapshot extends SparkListener {
    /** A commit of a table's log: {@code <table>/_delta_log/<20 digits>.json}. */
    private static final Pattern COMMIT = Pattern.compile("\\d{20}\\.json");
    /** Tables committed to since the last query ended, by path. */
    private static final Set<String> COMMITTED = ConcurrentHashMap.newKeySet();
    /** Tables whose warm-up waits for the worker: a table committed to again meanwhile is not
     * computed twice. */
    private static final Set<String> QUEUED = ConcurrentHashMap.newKeySet();
    /** One at a time: the jobs compete with the sessions' own. */
    private static final ExecutorService WORKER = Executors.newSingleThreadExecutor(work -> {
        Thread thread = new Thread(work, "korvane-next-snapshot");
        thread.setDaemon(true);
        return thread;
    });

    /** Queries that are not part of another, by execution id: Delta's own queries inside a write
     * end before its commit is in place. */
    private final Set<Long> outermost = ConcurrentHashMap.newKeySet();

    /** Called by the log's file system once a file is in place under its final name. */
    static void committed(Path file) {
        Path log = file.getParent();
        if (log != null && log.getParent() != null && "_delta_log".equals(log.getName())
            && COMMIT.matcher(file.getName()).matches()) {
            COMMITTED.add(log.getParent().toUri().getPath());
        }
    }

    @Override
    public void onOtherEvent(SparkListenerEvent event) {
        if (event instanceof SparkListenerSQLExecutionStart) {
            SparkListenerSQLExecutionStart start = (SparkListenerSQLExecutionStart) event;
            Option<Object> root = start.rootExecutionId();
            if (root.isEmpty() || ((Long) root.get()) == start.executionId()) {
                outermost.add(start.executionId());
            }
        } else if (event instanceof SparkListenerSQLExecutionEnd) {
            if (!outermost.remove(((SparkListenerSQLExecutionEnd) event).executionId())) {
                return;
            }
            for (String table : COMMITTED) {
                COMMITTED.remove(table);
                if (QUEUED.add(table)) {
                    WORKER.execute(() -> warm(table));
                }
            }
        }
    }

    private static void warm(String table) {
        QUEUED.remove(table);
        Option<SparkSession> session = SparkSession.getDefaultSession();
        if (session.isEmpty()) {
            return;
        }
        try {
            session.get().sql("DESCRIBE DETAIL delta.`" + table.replace("`", "``") + "`").collect();
        } catch (Exception ignored) {
            // A table dropped or a session stopped meanwhile: its next write computes it itself.
        }
    }
}
