"""Java options as Spark splits them back: one option with a space, a quote or a backslash stays one,
and the platform's own options for a warehouse and a class archive under such paths come back whole."""
import pytest


def spark_split(text):
    """How Spark reads `spark.driver.extraJavaOptions` back into options: whitespace separates,
    single quotes keep everything, double quotes keep everything but a backslash, which takes the
    next character. A backslash outside quotes is read differently by the launcher and by the
    driver, so a value holding one is refused here."""
    options, word, in_word, quote, i = [], [], False, None, 0
    while i < len(text):
        char = text[i]
        if quote == "'":
            if char == "'":
                quote = None
            else:
                word.append(char)
        elif quote == '"':
            if char == '"':
                quote = None
            elif char == "\\":
                i += 1
                word.append(text[i])
            else:
                word.append(char)
        elif char in "'\"":
            quote, in_word = char, True
        elif char == "\\":
            raise AssertionError("a backslash outside quotes in %r" % text)
        elif char.isspace():
            if in_word:
                options.append("".join(word))
                word, in_word = [], False
        else:
            word.append(char)
            in_word = True
        i += 1
    assert quote is None, "an open quote in %r" % text
    if in_word:
        options.append("".join(word))
    return options


@pytest.mark.parametrize("option", [
    "-XX:+ExitOnOutOfMemoryError",
    "-Dderby.system.home=/tmp/my wh/é",
    "-Dderby.system.home=/tmp/two  spaces/and\ttab",
    "-XX:SharedArchiveFile=/home/ana/my venv/var/korvane-local/cds/spark-1.jsa",
    "-Dname=it's",
    '-Dname=say "hi"',
    "-Dpath=C:\\work\\wh",
    '-Dmix=a \\"b\' c\\',
    "-Dnbsp=a\u00a0b",
])
def test_each_java_option_comes_back_whole(option):
    from korvane_local.base import javaopts
    assert spark_split(javaopts.join(["-Da=1", option, "-Db=2"])) == ["-Da=1", option, "-Db=2"]


def test_the_platform_options_of_a_path_with_a_space_come_back_whole(tmp_path, monkeypatch):
    from korvane_local.spark import class_archive
    from korvane_local.base.paths import LOG_CONFIG
    from korvane_local.spark.settings import session_conf

    home = tmp_path / "my wh" / "é"
    monkeypatch.setenv(class_archive.DIR_ENV, str(tmp_path / "class archive é"))
    monkeypatch.delenv(class_archive.ENABLED_ENV, raising=False)
    archive = class_archive.prepare()
    assert archive.state == "making"
    conf = dict(session_conf(home, java_options=archive.options))
    options = spark_split(conf["spark.driver.extraJavaOptions"])
    assert options[:2] == ["-Dderby.system.home=%s" % home,
                           "-Dlog4j2.configurationFile=%s" % LOG_CONFIG.as_uri()]
    assert "-XX:ArchiveClassesAtExit=%s" % archive.pending in options
    assert options[-len(class_archive.QUIET):] == class_archive.QUIET


@pytest.mark.parametrize("release, trims", [
    ('JAVA_VERSION="17.0.15"', True), ('JAVA_VERSION="17.0.9"', True),
    ('JAVA_VERSION="17.0.8"', False), ('JAVA_VERSION="17"', False),
    ('JAVA_VERSION="20.0.2"', False), ('JAVA_VERSION="21"', False),
    ('JAVA_VERSION="21.0.1"', True), ('JAVA_VERSION="22"', True), ("", False), (None, False),
])
def test_malloc_trimming_is_asked_only_of_a_jdk_that_knows_the_option(tmp_path, release, trims):
    # A JVM refuses to start with an option it does not know.
    from korvane_local.spark import settings

    java = tmp_path / "jdk" / "bin" / "java"
    java.parent.mkdir(parents=True)
    java.write_text("")
    if release is not None:
        (tmp_path / "jdk" / "release").write_text('IMPLEMENTOR="x"\n%s\n' % release)
    assert (settings._native_trim(str(java)) == ["-XX:TrimNativeHeapInterval=30000"]) == trims
