package local.korvane.fs;

import java.io.IOException;
import java.net.URI;
import java.net.URISyntaxException;
import java.util.EnumSet;

import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.fs.ChecksumFs;
import org.apache.hadoop.fs.CreateFlag;
import org.apache.hadoop.fs.FSDataOutputStream;
import org.apache.hadoop.fs.Options.ChecksumOpt;
import org.apache.hadoop.fs.Path;
import org.apache.hadoop.fs.permission.FsPermission;
import org.apache.hadoop.util.Progressable;

/**
 * The local file system as {@code FileContext} sees it (Delta writes its log through one), with
 * checksums as Hadoop's own, and modes set without forked processes ({@link NioRawLocalFs}).
 * It tells {@link NextSnapshot} of every commit file put in place.
 */
public class LocalNioFs extends ChecksumFs {
    public LocalNioFs(URI uri, Configuration conf) throws IOException, URISyntaxException {
        super(new NioRawLocalFs(uri, conf));
    }

    public LocalNioFs(Configuration conf) throws IOException, URISyntaxException {
        this(org.apache.hadoop.fs.FsConstants.LOCAL_FS_URI, conf);
    }

    @Override
    public FSDataOutputStream createInternal(Path path, EnumSet<CreateFlag> flags,
                                             FsPermission permission, int bufferSize,
                                             short replication, long blockSize,
                                             Progressable progress, ChecksumOpt checksum,
                                             boolean createParent) throws IOException {
        FSDataOutputStream out = super.createInternal(path, flags, permission, bufferSize,
                                                      replication, blockSize, progress, checksum,
                                                      createParent);
        NextSnapshot.committed(path);
        return out;
    }

    @Override
    public void renameInternal(Path source, Path target) throws IOException {
        super.renameInternal(source, target);
        NextSnapshot.committed(target);
    }

    @Override
    public void renameInternal(Path source, Path target, boolean overwrite) throws IOException {
        super.renameInternal(source, target, overwrite);
        NextSnapshot.committed(target);
    }
}
