package local.korvane.fs;

import java.io.File;
import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.attribute.GroupPrincipal;
import java.nio.file.attribute.UserPrincipal;
import java.util.Map;

import org.apache.hadoop.fs.FSLinkResolver;
import org.apache.hadoop.fs.FileStatus;
import org.apache.hadoop.fs.Path;
import org.apache.hadoop.fs.RawLocalFileSystem;
import org.apache.hadoop.fs.permission.FsPermission;
import org.apache.spark.TaskContext;
import org.apache.spark.util.TaskCompletionListener;

/**
 * Hadoop's raw local file system with modes, owners and links read and set through
 * {@code java.nio} instead of forked {@code chmod}, {@code ls} and {@code readlink} processes.
 *
 * <p>Without Hadoop's native library every file and folder a write creates costs a forked
 * {@code chmod} (the umask's mode is set after the file exists), and every listed file's mode
 * an {@code ls -ld}: some twenty processes per commit. The modes are the same; the system call
 * is made by the JVM itself.
 *
 * <p>A file that a task opened is closed when that task fails or is killed: a writer whose flush
 * failed (a full disk) never closes its stream, and the removed file's space would stay taken
 * for as long as the JVM lives.
 */
public class NioRawLocalFileSystem extends RawLocalFileSystem {
    private static final LinkOption[] FOLLOW = {};

    @Override
    protected OutputStream createOutputStreamWithMode(Path path, boolean append,
                                                      FsPermission permission) throws IOException {
        return closedIfTaskFails(super.createOutputStreamWithMode(path, append, permission));
    }

    private static OutputStream closedIfTaskFails(OutputStream out) {
        TaskContext task = TaskContext.get();
        if (task != null) {
            task.addTaskCompletionListener(new TaskCompletionListener() {
                @Override
                public void onTaskCompletion(TaskContext context) {
                    if (context.isFailed() || context.isInterrupted()) {
                        try {
                            out.close();
                        } catch (Throwable e) {
                            // The file is closed all the same; what it held is lost with the task.
                        }
                    }
                }
            });
        }
        return out;
    }

    @Override
    public void setPermission(Path path, FsPermission permission) throws IOException {
        java.nio.file.Path file = pathToFile(path).toPath();
        try {
            Files.setAttribute(file, "unix:mode", (int) permission.toShort() & 01777);
        } catch (NoSuchFileException e) {
            throw new FileNotFoundException("File " + path + " does not exist");
        } catch (UnsupportedOperationException | IllegalArgumentException e) {
            super.setPermission(path, permission); // a JDK without the unix view
        }
    }

    @Override
    public FileStatus getFileStatus(Path path) throws IOException {
        return lazy(super.getFileStatus(path));
    }

    @Override
    public FileStatus[] listStatus(Path path) throws IOException {
        FileStatus[] found = super.listStatus(path);
        if (found != null) {
            for (int i = 0; i < found.length; i++) {
                found[i] = lazy(found[i]);
            }
        }
        return found;
    }

    @Override
    public FileStatus getFileLinkStatus(Path path) throws IOException {
        FileStatus status = linkStatus(path);
        if (status.isSymlink()) {
            status.setSymlink(FSLinkResolver.qualifySymlinkTarget(getUri(), status.getPath(),
                                                                  status.getSymlink()));
        }
        return status;
    }

    @Override
    public Path getLinkTarget(Path path) throws IOException {
        return linkStatus(path).getSymlink();
    }

    /**
     * As Hadoop's own: a link's status is its target's, with the link's path and target. Like
     * Hadoop's, it looks for the link at the path's text, scheme included: a qualified path is
     * never taken for a link.
     */
    private FileStatus linkStatus(Path path) throws IOException {
        String target = "";
        try {
            java.nio.file.Path file = new File(path.toString()).toPath();
            if (Files.isSymbolicLink(file)) {
                target = Files.readSymbolicLink(file).toString();
            }
        } catch (IOException | java.nio.file.InvalidPathException e) {
            target = ""; // as Hadoop's readlink that fails
        }
        if (target.isEmpty()) {
            return getFileStatus(path);
        }
        try {
            FileStatus to = getFileStatus(path);
            return new FileStatus(to.getLen(), false, to.getReplication(), to.getBlockSize(),
                                  to.getModificationTime(), to.getAccessTime(),
                                  to.getPermission(), to.getOwner(), to.getGroup(),
                                  new Path(target), path);
        } catch (FileNotFoundException e) {
            // A dangling link.
            return new FileStatus(0, false, 0, 0, 0, 0, FsPermission.getDefault(), "", "",
                                  new Path(target), path);
        }
    }

    private FileStatus lazy(FileStatus status) {
        if (status == null || status instanceof NioFileStatus || status.isSymlink()) {
            return status;
        }
        return new NioFileStatus(status, pathToFile(status.getPath()));
    }

    /** A file's status whose mode, owner and group are read once, when first asked for. */
    static final class NioFileStatus extends FileStatus {
        private static final long serialVersionUID = 1L;
        // Kept when serialized: a copy that has not read the modes yet reads them at its path.
        private final File file;
        private boolean loaded;

        NioFileStatus(FileStatus status, File file) {
            super(status.getLen(), status.isDirectory(), status.getReplication(),
                  status.getBlockSize(), status.getModificationTime(), status.getAccessTime(),
                  null, null, null, null, status.getPath(), false, false, false);
            this.file = file;
        }

        @Override
        public FsPermission getPermission() {
            load();
            return super.getPermission();
        }

        @Override
        public String getOwner() {
            load();
            return super.getOwner();
        }

        @Override
        public String getGroup() {
            load();
            return super.getGroup();
        }

        private synchronized void load() {
            if (loaded || file == null) {
                return;
            }
            try {
                Map<String, Object> found =
                    Files.readAttributes(file.toPath(), "unix:mode,owner,group", FOLLOW);
                setPermission(new FsPermission((short) (((Integer) found.get("mode")) & 01777)));
                setOwner(((UserPrincipal) found.get("owner")).getName());
                setGroup(((GroupPrincipal) found.get("group")).getName());
            } catch (NoSuchFileException e) {
                // Gone since it was listed: the defaults stay, as with Hadoop's own status.
            } catch (IOException e) {
                throw new RuntimeException("Error while reading the permissions of " + file, e);
            }
            loaded = true;
        }
    }
}
