package local.korvane.fs;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

import org.apache.hadoop.fs.FSDataOutputStream;
import org.apache.hadoop.fs.LocalFileSystem;
import org.apache.hadoop.fs.Path;
import org.apache.hadoop.fs.permission.FsPermission;
import org.apache.hadoop.util.Progressable;
import org.apache.spark.TaskContext;
import org.apache.spark.util.TaskCompletionListener;

/**
 * The local file system, which also records every file that a task of a write creates, in the
 * list file that the write names in its job's property {@value #LIST_PROPERTY}, or, for a write
 * with a job tag of its own, in {@value #LIST_PROPERTY}{@code .<tag>}: two writes of one session
 * at once (the setting is the session's) each keep their own list.
 *
 * <p>A write that fails or is cancelled removes exactly the files in its own list: files of other
 * writers (unreferenced until they commit) never appear there. The path is recorded before the
 * file exists, so that a JVM killed in between leaves no file that its list lacks.
 *
 * <p>A task's first file is preceded by a line {@code +task <id>}, and its end (done, failed or
 * killed) is marked {@code -task <id>}: a cancelled write's files can go as soon as every task
 * that made one has ended, rather than after a guess at how long that takes.
 *
 * <p>Its raw file system sets and reads modes without forking a process per file
 * ({@link NioRawLocalFileSystem}).
 */
public class OwnFilesFileSystem extends LocalFileSystem {
    /** A SQL setting of the write's session; Spark hands every SQL setting to its tasks. */
    public static final String LIST_PROPERTY = "spark.korvane.write.files";
    /** Where Spark keeps a job's tags (comma-separated) among its tasks' local properties. */
    static final String JOB_TAGS = "spark.job.tags";
    /** Spark Connect makes its job tag of a client's tag t as "SparkConnect_..._Tag_" + t. */
    static final String CONNECT_TAG = "_Tag_";

    private static final Object LOCK = new Object();
    /** Tasks that have listed a file and not yet ended, by attempt id. */
    private static final Set<Long> OPEN_TASKS = ConcurrentHashMap.newKeySet();

    public OwnFilesFileSystem() {
        super(new NioRawLocalFileSystem());
    }

    @Override
    public FSDataOutputStream create(Path path, FsPermission permission, boolean overwrite,
                                     int bufferSize, short replication, long blockSize,
                                     Progressable progress) throws IOException {
        record(path);
        return super.create(path, permission, overwrite, bufferSize, replication, blockSize,
                            progress);
    }

    @Override
    public FSDataOutputStream createNonRecursive(Path path, FsPermission permission,
                                                 boolean overwrite, int bufferSize,
                                                 short replication, long blockSize,
                                                 Progressable progress) throws IOException {
        record(path);
        return super.createNonRecursive(path, permission, overwrite, bufferSize, replication,
                                        blockSize, progress);
    }

    private void record(Path path) throws IOException {
        TaskContext task = TaskContext.get();
        if (task == null) {
            return; // the driver's own files: the table's log, checkpoints
        }
        String list = listOf(task);
        if (list == null || list.isEmpty()) {
            return;
        }
        String line = makeQualified(path).toUri().getPath() + "\n";
        long id = task.taskAttemptId();
        if (OPEN_TASKS.add(id)) {
            line = "+task " + id + "\n" + line;
            task.addTaskCompletionListener((TaskCompletionListener) ended -> {
                OPEN_TASKS.remove(id);
                try {
                    append(list, "-task " + id + "\n");
                } catch (IOException error) {
                    // The write's clean-up then waits as long as it would have without marks.
                }
            });
        }
        append(list, line);
    }

    private static void append(String list, String text) throws IOException {
        synchronized (LOCK) {
            Files.write(Paths.get(list), text.getBytes(StandardCharsets.UTF_8),
                        StandardOpenOption.CREATE, StandardOpenOption.APPEND,
                        StandardOpenOption.WRITE, StandardOpenOption.DSYNC);
        }
    }

    /** The list of the write whose job runs the task: by one of its tags, else the untagged one. */
    static String listOf(TaskContext task) {
        String tags = task.getLocalProperty(JOB_TAGS);
        if (tags != null) {
            for (String tag : tags.split(",")) {
                String list = task.getLocalProperty(LIST_PROPERTY + "." + tag);
                int at = tag.startsWith("SparkConnect_") ? tag.lastIndexOf(CONNECT_TAG) : -1;
                if ((list == null || list.isEmpty()) && at >= 0) {
                    list = task.getLocalProperty(
                        LIST_PROPERTY + "." + tag.substring(at + CONNECT_TAG.length()));
                }
                if (list != null && !list.isEmpty()) {
                    return list;
                }
            }
        }
        return task.getLocalProperty(LIST_PROPERTY);
    }
}
