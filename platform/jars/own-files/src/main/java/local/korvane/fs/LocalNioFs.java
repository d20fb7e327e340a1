package local.korvane.fs;

import java.io.IOException;
import java.net.URI;
import java.net.URISyntaxException;

import org.apache.hadoop.conf.Configuration;
import org.apache.hadoop.fs.ChecksumFs;

/**
 * The local file system as {@code FileContext} sees it (Delta writes its log through one), with
 * checksums as Hadoop's own, and modes set without forked processes ({@link NioRawLocalFs}).
 */
public class LocalNioFs extends ChecksumFs {
    public LocalNioFs(URI uri, Configuration conf) throws IOException, URISyntaxException {
        super(new NioRawLocalFs(uri, conf));
    }

    public LocalNioFs(Configuration conf) throws IOException, URISyntaxException {
        this(org.apache.hadoop.fs.FsConstants.LOCAL_FS_URI, conf);
    }
}
