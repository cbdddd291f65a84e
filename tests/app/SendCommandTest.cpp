// quillpost-send, run as a program against the scripted peer and a real SMTP server.
#include "SmtpServer.h"
#include "TestBytes.h"
#include "AiosmtpdServer.h"
#include "TempDir.h"
#include "TestCertificates.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>
#include <pty.h>
#include <ctime>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Holds one run's exit status, standard output and standard error; Exit stays -1 when the program
// was not started or did not end normally.
struct TRun {
    int Exit = -1;
    std::string Out;
    std::string Err;
};

// Starts quillpost-send with Args, writes Input to its standard input and waits up to thirty
// seconds. A crash gives Exit -1. A hang is only recorded through EXPECT, and the output read so
// far is still returned.
TRun RunSend(const QStringList& Args, const std::string& Input = {})
{
    QProcess process;
    process.start(QUILLPOST_SEND, Args);
    EXPECT_TRUE(process.waitForStarted(10000));
    process.write(Input.data(), static_cast<qint64>(Input.size()));
    // Closing the write channel, even with empty Input, gives the program end of file, so a body
    // read from standard input ends at once instead of waiting.
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(30000)) << "quillpost-send did not end";
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

// Runs quillpost-send with a terminal as its standard input, output and error; returns
// what the terminal showed and the exit status.
TRun RunOnTerminal(const std::vector<std::string>& Args)
{
    // argv points into the strings of Args, which live until the function returns. execv takes a
    // null-terminated array of non-const pointers whose first entry is the program path, hence the
    // casts and the final nullptr.
    std::vector<char*> argv = {const_cast<char*>(QUILLPOST_SEND)};
    for (const auto& arg : Args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int master = -1;
    // forkpty gives the child a new pseudo-terminal as its standard input, output and error, and
    // gives the parent its master side. Everything the program writes to the terminal therefore
    // arrives as one stream, which is collected in Err.
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    // In the child, execv returns only on failure; _exit(127) then ends it without running
    // destructors or flushing buffers copied from the parent.
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    TRun run;
    if (child < 0)
        return run;
    char buffer[4096];
    for (int rounds = 0; rounds < 1000; ++rounds) {   // at most ten seconds
        pollfd fd = {master, POLLIN, 0};
        // A poll that times out after 10 ms uses up one round without reading. A readable or
        // hang-up event goes on to read, so the end of the program is noticed there.
        if (::poll(&fd, 1, 10) == 0)
            continue;
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;   // the program has ended and closed the terminal
        run.Err.append(buffer, static_cast<size_t>(got));
    }
    ::close(master);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A program killed by a signal is reported as Exit -1, as in RunSend.
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

QString Local(uint16_t Port)
{
    return QStringLiteral("127.0.0.1:%1").arg(Port);
}

// An SMTP server that accepts everything except the recipients named in Refused.
TSmtpScript AcceptAll(const std::vector<std::string>& Refused = {})
{
    TSmtpScript script;
    // DATA, the lone dot that ends the body, and QUIT get their own replies; every other line,
    // HELO, MAIL and RCPT among them, gets Otherwise unless Refuse sets a 550 for a listed
    // recipient.
    script.Replies = {{"DATA", {"354 go ahead\r\n"}}, {".", {"250 queued\r\n"}}, {"QUIT", {"221 bye\r\n"}}};
    script.Otherwise = "250 OK\r\n";
    for (const auto& r : Refused)
        script.Refuse(r, "550 no such user\r\n");
    return script;
}

bool Has(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

} // namespace

TEST(SendCommand, UsageErrorsExitWithTwoAndAHint)
{
    // Each case gives bad arguments and the exact message expected. The limits named are account 1
    // to 2, port 1 to 65535 and timeout 0 to the int maximum. --security is matched by case, so
    // TLS is refused as well as ssl.
    const struct {
        QStringList Args;
        std::string Message;
    } cases[] = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"-x"}, "unknown option: -x"},
        {{"--to"}, "--to needs a value"},
        {{"--account", "3"}, "--account takes a number from 1 to 2: 3"},
        {{"--port", "http"}, "--port takes a number from 1 to 65535: http"},
        {{"--port", "70000"}, "--port takes a number from 1 to 65535: 70000"},
        {{"--subtype", "rtf"}, "--subtype takes plain, enriched, sgml, tab-separated or html: rtf"},
        {{"--timeout", "-1"}, "--timeout takes a number from 0 to 2147483647: -1"},
        {{"--quiet=yes"}, "--quiet takes no value"},
        {{"--security", "ssl"}, "--security takes none, starttls or tls: ssl"},
        {{"--security", "TLS"}, "--security takes none, starttls or tls: TLS"},
        {{"--login"}, "--login needs a value"},
        {{"--password-command"}, "--password-command needs a value"},
        {{"--fingerprint"}, "--fingerprint needs a value"},
    };
    for (const auto& c : cases) {
        TRun run = RunSend(c.Args);
        EXPECT_EQ(run.Exit, 2) << c.Args.join(' ').toStdString();
        // Standard error must hold only the message and the hint line, with exit status 2.
        EXPECT_EQ(run.Err, "quillpost-send: " + c.Message + "\nTry 'quillpost-send --help'.\n");
    }
}

TEST(SendCommand, HelpAndVersion)
{
    TRun help = RunSend({"--help"});
    EXPECT_EQ(help.Exit, 0);
    // The help text only has to name each option; its order and wording are not checked.
    for (const char* option : {"--config", "--account", "--host", "--port", "--user-id", "--from", "--name", "--to",
                               "--cc", "--bcc", "--subject", "--attach", "--body-file", "--timeout", "--uucode",
                               "--subtype", "--charset", "--date", "--trace", "--quiet", "--version", "--security",
                               "--login", "--password-command", "--fingerprint"})
        EXPECT_TRUE(Has(help.Out, option)) << option;
    TRun version = RunSend({"--version"});
    EXPECT_EQ(version.Exit, 0);
    // The version line is compared whole and goes to standard output.
    EXPECT_EQ(version.Out, "quillpost-send " QUILLPOST_VERSION "\n");
}

TEST(SendCommand, AccountsComeFromTheProfileWithOverrides)
{
    TSmtpServer server(AcceptAll());
    TempDir dir;
    const std::string ini = dir.File("quillpost.ini");
    // The file uses CRLF line ends. The second section differs from the first: its section and key
    // names use other letter cases, a space sits around the equals sign, and the server value is
    // quoted. A send from account 2 reaching the server and greeting as two shows that all of
    // these are read.
    TempDir::Write(ini, "[Account1]\r\nmailserver=127.0.0.1:" + std::to_string(server.Port()) +
                            "\r\nuserid=one\r\nname=Ann One\r\nreplyto=ann@one.example\r\naccountname=First\r\n"
                            "[account2]\r\n MailServer = \"127.0.0.1:" + std::to_string(server.Port()) +
                            "\"\r\nUSERID=two\r\nname=Bob Two\r\nreplyto=bob@two.example\r\n");
    const QString config = QString::fromStdString(ini);
    // A profile with only the section header makes every account value fall back to none.
    const std::string bare = dir.File("bare.ini");
    TempDir::Write(bare, "[account1]\r\n");
    struct Case {
        QStringList args;
        std::vector<std::string> expected;
    };
    // Account 1 is the default. HELO carries the user id, while MAIL FROM and From use replyto.
    // The third case uses the --account=2 form and overrides the profile from the command line.
    // The last two give the host with the port inside it and with --port.
    const Case cases[] = {
        {{"--config", config}, {"HELO one\r\n", "MAIL FROM:<ann@one.example>\r\n", "From: Ann One<ann@one.example>\r\n",
                                "Reply-To: ann@one.example\r\n"}},
        {{"--config", config, "--account", "2"}, {"HELO two\r\n", "MAIL FROM:<bob@two.example>\r\n", "From: Bob Two<bob@two.example>\r\n"}},
        {{"--config", config, "--account=2", "--user-id", "other", "--from", "me@x.example", "--name", "Me"},
         {"HELO other\r\n", "MAIL FROM:<me@x.example>\r\n", "From: Me<me@x.example>\r\n", "Reply-To: me@x.example\r\n"}},
        // The account's section without keys: every value is "none", as in the window.
        {{"--config", QString::fromStdString(bare), "--host", Local(server.Port())},
         {"HELO none\r\n", "MAIL FROM:<none>\r\n", "From: none<none>\r\n"}},
        {{"--config", QString::fromStdString(bare), "--host", "127.0.0.1", "--port",
          QString::number(server.Port())}, {"HELO none\r\n"}},
    };
    int connections = 0;
    for (const auto& c : cases) {
        // All runs use one server. This run's dialogue is whatever was received after before, and
        // WaitForFinished is given the running count of connections.
        const size_t before = server.Peer().Received().size();
        // The -- ends the options, and the recipient comes after it.
        TRun run = RunSend(QStringList(c.args) << "--" << "rcpt@example.org", "body\n");
        EXPECT_EQ(run.Exit, 0) << run.Err;
        ASSERT_TRUE(server.Peer().WaitForFinished(++connections, 5000));
        const std::string dialogue = server.Peer().Received().substr(before);
        for (const auto& line : c.expected)
            EXPECT_TRUE(Has(dialogue, line)) << c.args.join(' ').toStdString() << " lacks " << line << "\n" << dialogue;
        EXPECT_TRUE(Has(dialogue, "RCPT TO:<rcpt@example.org>\r\n"));
    }
}

// An EHLO server that offers AUTH PLAIN and accepts the one login "bob" / "secret".
TSmtpScript AcceptLogin()
{
    const std::string credentials = "AGJvYgBzZWNyZXQ=";   // Base64 of NUL bob NUL secret
    TSmtpScript script = AcceptAll();
    // Both ways a PLAIN login can arrive are given 235: the credentials on the AUTH PLAIN line
    // itself, or sent alone after the 334 prompt. Other AUTH lines get 535.
    script.Reply("EHLO", "250-hello\r\n250 AUTH PLAIN\r\n")
        .Reply("AUTH PLAIN", "334 \r\n")
        .Reply("AUTH PLAIN " + credentials, "235 welcome\r\n")
        .Reply(credentials, "235 welcome\r\n")
        .Reply("AUTH", "535 no\r\n");
    return script;
}

// The password comes from the command's first line and never shows in the trace.
TEST(SendCommand, LoginWithThePasswordCommandsFirstLine)
{
    TSmtpServer server(AcceptLogin());
    // The password command prints two lines, and only the first is the password the server
    // accepts.
    TRun run = RunSend({"--trace", "--security", "none", "--host", Local(server.Port()), "--login", "bob",
                        "--password-command", "printf 'secret\\nsecond line\\n'", "--from", "me@example.org",
                        "you@example.org"}, "hi\n");
    EXPECT_EQ(run.Exit, 0) << run.Err;
    ASSERT_TRUE(server.Peer().WaitForFinished(1, 5000));
    const std::string dialogue = server.Peer().Received();
    // rfind at position 0 checks that the dialogue begins with EHLO when a login is requested.
    EXPECT_EQ(dialogue.rfind("EHLO ", 0), 0u) << dialogue;
    EXPECT_TRUE(Has(dialogue, "AGJvYgBzZWNyZXQ=\r\n")) << dialogue;
    EXPECT_TRUE(Has(dialogue, "RCPT TO:<you@example.org>\r\n")) << dialogue;
    // The trace on standard error shows the server's replies, but neither the password nor its
    // Base64 form may appear in it.
    EXPECT_TRUE(Has(run.Err, "235 welcome")) << "the trace shows the dialogue: " << run.Err;
    EXPECT_FALSE(Has(run.Err, "secret")) << run.Err;
    EXPECT_FALSE(Has(run.Err, "AGJvYgBzZWNyZXQ=")) << run.Err;
}

// Without a password there is no send: nothing connects to the server.
TEST(SendCommand, PasswordCommandThatGivesNoPasswordEndsBeforeConnecting)
{
    TSmtpServer server(AcceptLogin());
    struct Case {
        QStringList args;
        std::string message;
    };
    // A command that prints a password and then exits non-zero still fails. No output at all, or
    // an empty first line as echo prints, counts as no password. Without --password-command a
    // login cannot go ahead. Each case exits with status 1.
    const Case cases[] = {
        {{"--password-command", "exit 3"}, "quillpost-send: The password command failed (exit status 3): exit 3.\n"},
        {{"--password-command", "echo secret; false"}, "quillpost-send: The password command failed (exit status 1): echo secret; false.\n"},
        {{"--password-command", "true"}, "quillpost-send: The password command gave no password: true.\n"},
        {{"--password-command", "echo"}, "quillpost-send: The password command gave no password: echo.\n"},
        {{}, "quillpost-send: A login needs a password: give --password-command.\n"},
    };
    for (const auto& c : cases) {
        TRun run = RunSend(QStringList(c.args) << "--security" << "none" << "--host" << Local(server.Port()) << "--login"
                                               << "bob" << "--from" << "me@example.org" << "you@example.org", "hi\n");
        EXPECT_EQ(run.Exit, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(run.Err, c.message);
    }
    // Connections counts over all five runs, so none of them may have opened a connection.
    EXPECT_EQ(server.Peer().Connections(), 0);
}

TEST(SendCommand, TraceShowsStatusTextsAndEveryReplyLine)
{
    // The greeting and the HELO reply span two lines each. Every other command except QUIT is
    // refused, so the send fails with 550 after HELO.
    TSmtpScript script;
    script.Greeting = "220-first greeting line\r\n220 last greeting line\r\n";
    script.Replies = {{"HELO", {"250-hello\r\n250 pleased to meet you\r\n"}}, {"QUIT", {"221 bye\r\n"}}};
    script.Otherwise = "550 refused\r\n";
    TSmtpServer server(script);
    TRun run = RunSend({"--trace", "--host", Local(server.Port()), "--from", "me@example.org", "you@example.org"}, "");
    EXPECT_EQ(run.Exit, 1);
    // Each line is searched for from where the previous one was found, so the trace must show them
    // in this order. Multi-line replies appear one line at a time without their carriage returns.
    // QUIT is still sent after the failure, and the failure text comes last.
    size_t at = 0;
    for (const char* line : {"Connecting\n", "220-first greeting line\n", "220 last greeting line\n", "250-hello\n",
                             "250 pleased to meet you\n", "550 refused\n", "221 bye\n", "quillpost-send: 550 refused\n"}) {
        at = run.Err.find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << run.Err;
    }
}

// On a terminal the window's texts go on one line that is rewritten; --quiet shows none.
TEST(SendCommand, ProgressOnATerminal)
{
    TempDir dir;
    const std::string file = dir.File("data.bin");
    // The attachment gives the send a body of hundreds of kilobytes, so the kilobyte count shows
    // progress.
    TempDir::Write(file, std::string(300000, 'x'));
    for (bool quiet : {false, true}) {
        // A fresh server for each pass keeps the quiet run's dialogue apart from the other run.
        TSmtpServer server(AcceptAll());
        std::vector<std::string> args = {"--host", Local(server.Port()).toStdString(), "--from", "me@example.org",
                                         "--attach", file, "you@example.org"};
        if (quiet)
            args.push_back("--quiet");
        TRun run = RunOnTerminal(args);
        EXPECT_EQ(run.Exit, 0) << run.Err;
        if (quiet) {
            // With --quiet the terminal shows nothing, not even the final success line, while the
            // exit status is still 0.
            EXPECT_EQ(run.Err, "");
            continue;
        }
        size_t at = 0;
        // Every status text starts with a carriage return and the erase-to-end-of-line sequence,
        // so each one overwrites the last on the same terminal line. Their order is checked as in
        // the trace test.
        for (const char* text : {"\r\033[KConnecting...", "\r\033[KEncoding File", "\r\033[KFile Encoded",
                                 "\r\033[KSending Message....\r", "kb of "}) {
            at = run.Err.find(text, at);
            ASSERT_NE(at, std::string::npos) << "missing or out of order: " << testing::PrintToString(std::string(text))
                                             << "\n" << testing::PrintToString(run.Err);
        }
        // The last count is the whole stream, then the success text ends the line.
        EXPECT_TRUE(std::regex_search(run.Err, std::regex("\r\x1b\\[KSending Message\\.{4}(\\d+)kb of \\1kb"
                                                          "\r\x1b\\[KIdle  -  Message Sent!\r\n$")))
            << testing::PrintToString(run.Err);
    }
}

TEST(SendCommand, RefusedRecipientsAreNamedAndExitThree)
{
    TSmtpServer server(AcceptAll({"bad@example.org"}));
    TRun run = RunSend({"--host", Local(server.Port()), "--from", "me@example.org", "--to", "Bad Guy <bad@example.org>",
                        "good@example.org"}, "hi\n");
    // One recipient is accepted, so the message goes out and exit 3 reports the partial refusal.
    // The refused entry is named as given, with its display name, and the accepted one is not
    // named.
    EXPECT_EQ(run.Exit, 3) << run.Err;
    EXPECT_TRUE(Has(run.Err, "Bad Guy <bad@example.org>")) << run.Err;
    EXPECT_FALSE(Has(run.Err, "good@example.org")) << run.Err;
}

// With every recipient refused nothing is sent after them: the failure is the first
// refusal, each refused entry is named, and the exit status is that of a failed send.
TEST(SendCommand, EveryRecipientRefusedSendsNoDataAndExitsOne)
{
    TSmtpServer server(AcceptAll({"bad@example.org", "worse@example.org"}));
    TRun run = RunSend({"--host", Local(server.Port()), "--from", "me@example.org", "--to", "Bad Guy <bad@example.org>",
                        "--cc", "worse@example.org"}, "hi\n");
    EXPECT_EQ(run.Exit, 1) << run.Err;
    // The first line is the server's refusal, reported as the failure. Then comes one line per
    // refused entry, in the order the options gave them, each named as written.
    EXPECT_EQ(run.Err, "quillpost-send: 550 no such user\n"
                       "quillpost-send: recipient refused: Bad Guy <bad@example.org>\n"
                       "quillpost-send: recipient refused: worse@example.org\n");
    ASSERT_TRUE(server.Peer().WaitForFinished(1, 5000));
    // With no recipient accepted, DATA must never be sent.
    EXPECT_FALSE(Has(server.Peer().Received(), "DATA\r\n")) << server.Peer().Received();
}

// The message is accepted before QUIT: a refused QUIT is reported, but the exit status
// says what became of the message, so that a script does not send it twice.
TEST(SendCommand, RefusedQuitAfterTheMessageWasAccepted)
{
    for (bool refuseRecipient : {false, true}) {
        TSmtpServer server(AcceptAll({"bad@example.org"}).Reply("QUIT", "554 closing badly\r\n"));
        QStringList args = {"--host", Local(server.Port()), "--from", "me@example.org", "you@example.org"};
        if (refuseRecipient)
            args << "bad@example.org";
        TRun run = RunSend(args, "hi\n");
        // The exit status ignores the refused QUIT: 0 when all recipients were accepted, 3 when
        // one was refused. The 554 is still reported on standard error.
        EXPECT_EQ(run.Exit, refuseRecipient ? 3 : 0) << run.Err;
        EXPECT_TRUE(Has(run.Err, "quillpost-send: 554 closing badly\n")) << run.Err;
        EXPECT_EQ(Has(run.Err, "bad@example.org"), refuseRecipient) << run.Err;
    }
}

TEST(SendCommand, FailuresExitWithOneAndTheComponentsText)
{
    // busy greets with 421. whoAreYou starts from the same script but greets with 220 and refuses
    // every other command but QUIT with 550.
    TSmtpScript busy;
    busy.Greeting = "421 too busy\r\n";
    busy.Replies = {{"QUIT", {"221 bye\r\n"}}};
    busy.Otherwise = "";
    TSmtpServer refusing(busy);
    TSmtpScript whoAreYou = busy;
    whoAreYou.Greeting = "220 ready\r\n";
    whoAreYou.Otherwise = "550 who are you\r\n";
    TSmtpServer heloRefused(whoAreYou);
    TScriptedPeer silent;   // accepts the connection and never greets
    TSmtpServer accepting(AcceptAll());
    TSmtpServer noRecipient(AcceptAll());
    TempDir folder;   // a folder is no body file
    struct Case {
        QStringList args;
        std::string message;   // as the window's error box shows it, reply lines without their line end
    };
    const QStringList to = {"you@example.org"};
    // A .invalid host name never resolves, so that case fails at the lookup. The silent peer's
    // case needs its --timeout of 500 ms. The case without --to and a recipient has no recipient
    // at all.
    const Case cases[] = {
        {QStringList{"--host", Local(refusing.Port())} + to, "quillpost-send: 421 too busy\n"},
        {QStringList{"--host", Local(TScriptedPeer::ClosedPort())} + to, "quillpost-send: Connection Failed.\n"},
        {QStringList{"--host", "no-such-host.invalid"} + to, "quillpost-send: Null Remote Address.\n"},
        {QStringList{"--host", Local(silent.Port()), "--timeout", "500"} + to, "quillpost-send: Socket readln aborted.\n"},
        {QStringList{"--host", Local(accepting.Port()), "--attach", "/no/such/file"} + to,
         "quillpost-send: Cannot open file /no/such/file.\n"},
        // No prompts: where the window would ask, the component's own text.
        {QStringList{"--host", Local(heloRefused.Port())} + to, "quillpost-send: Authentication failed.\n"},
        {{"--host", Local(noRecipient.Port())}, "quillpost-send: Incomplete Header.\n"},
        {QStringList{"--host", Local(accepting.Port()), "--body-file", folder.Path.c_str()} + to,
         "quillpost-send: Cannot read file " + folder.Path.string() + ".\n"},
    };
    for (const auto& c : cases) {
        QElapsedTimer clock;
        clock.start();
        // Every case gets the same --from and an empty body on standard input.
        TRun run = RunSend(QStringList(c.args) << "--from" << "me@example.org", "");
        EXPECT_EQ(run.Exit, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(run.Err, c.message);
        // The 15-second bound catches a run that waits for the default time limit instead of
        // failing at once.
        EXPECT_LT(clock.elapsed(), 15000) << "a failure must not wait for the default time limit";
    }
    // accepting serves both the missing-attachment case and the folder case. The first connection
    // must have ended, and nothing received may contain MAIL FROM.
    ASSERT_TRUE(accepting.Peer().WaitForFinished(1, 5000));
    EXPECT_FALSE(Has(accepting.Peer().Received(), "MAIL FROM")) << "a missing attachment sends no command of the send";
    ASSERT_TRUE(noRecipient.Peer().WaitForFinished(1, 5000));
    EXPECT_FALSE(Has(noRecipient.Peer().Received(), "RSET")) << "an incomplete message sends no command of the send";
}

TEST(SendCommand, NamedProfileThatCannotBeUsedIsRefusedBeforeConnecting)
{
    TSmtpServer server(AcceptAll());
    TempDir dir;
    const std::string fifo = dir.File("fifo.ini");
    // Opening a FIFO for reading blocks until a writer appears, so this case ends quickly only if
    // the file's type is checked before it is read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string noSections = dir.File("plain.ini");
    // Keys outside any section do not make an account.
    TempDir::Write(noSections, "mailserver=127.0.0.1\r\nuserid=x\r\n");
    const std::string firstOnly = dir.File("first.ini");
    TempDir::Write(firstOnly, "[account1]\r\nuserid=x\r\n");
    struct Case {
        std::string config;
        QStringList more;
        std::string message;
    };
    const Case cases[] = {
        {dir.File("missing.ini"), {}, "Profile file not found: " + dir.File("missing.ini")},
        {dir.Path.string(), {}, "Profile file is not a regular file: " + dir.Path.string()},
        {fifo, {}, "Profile file is not a regular file: " + fifo},
        {noSections, {}, "No [account1] section in " + noSections},
        {firstOnly, {"--account", "2"}, "No [account2] section in " + firstOnly},
    };
    for (const auto& c : cases) {
        TRun run = RunSend(QStringList{"--config", QString::fromStdString(c.config), "--host", Local(server.Port())}
                           + c.more + QStringList{"you@example.org"}, "body\n");
        EXPECT_EQ(run.Exit, 1) << c.config;
        // Each message is prefixed with the program name and ends with a full stop.
        EXPECT_EQ(run.Err, "quillpost-send: " + c.message + ".\n");
    }
    EXPECT_EQ(server.Peer().Connections(), 0) << "an unusable profile sends nothing";
}

TEST(SendCommand, EndlessBodyIsRefusedAtItsCap)
{
    TSmtpServer server(AcceptAll());
    struct Case {
        QStringList args;
        bool zeroInput;
        std::string source;
    };
    // /dev/zero never ends, whether it is named by --body-file or fed as standard input through -
    // or by giving no body option. Only the 64 MiB cap can stop the read, and the message names
    // the source.
    const Case cases[] = {
        {{"--body-file", "/dev/zero"}, false, "/dev/zero"},
        {{"--body-file", "-"}, true, "standard input"},
        {{}, true, "standard input"},
    };
    for (const auto& c : cases) {
        QProcess process;
        // When the body is read from a file, standard input is the null device, so only the file
        // can reach the cap.
        if (c.zeroInput)
            process.setStandardInputFile("/dev/zero");
        else
            process.setStandardInputFile(QProcess::nullDevice());
        process.start(QUILLPOST_SEND, QStringList{"--host", Local(server.Port())} + c.args + QStringList{"you@example.org"});
        ASSERT_TRUE(process.waitForFinished(30000)) << "quillpost-send did not end";
        EXPECT_EQ(process.exitCode(), 1) << c.source;
        EXPECT_EQ(process.readAllStandardError().toStdString(),
                  "quillpost-send: Message body larger than 64 MiB: " + c.source + ".\n");
    }
    // The cap is reached before any connection is made.
    EXPECT_EQ(server.Peer().Connections(), 0);
}

TEST(SendCommand, MessageWithAttachmentsIsStoredAsComposed)
{
    AiosmtpdServer server;
    TempDir dir;
    const std::string small = "short text\n", binary = RandomBytes(100000, 7);
    TempDir::Write(dir.File("note.txt"), small);
    TempDir::Write(dir.File("data.bin"), binary);
    // The body mixes CRLF with bare LF and has a line starting with a dot. The stored message has
    // CRLF throughout and the dot line intact, so the dot survived the transfer.
    TempDir::Write(dir.File("body.txt"), "Hello,\r\n.hidden dot\nbye");

    TRun run = RunSend({"--host", Local(server.Port()), "--from", "me@example.org", "--name", "Me", "--subject", "Files",
                        "--date", "Fri, 11 Dec 2026 12:00:00 +0000", "--cc", "cc@example.org", "--bcc", "bcc@example.org",
                        "--attach", QString::fromStdString(dir.File("note.txt")), "--attach",
                        QString::fromStdString(dir.File("data.bin")), "--body-file", QString::fromStdString(dir.File("body.txt")),
                        "to@example.org"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    ASSERT_EQ(server.Count(), 1);
    AiosmtpdServer::Stored stored = server.Message(1);
    EXPECT_EQ(stored.MailFrom, "me@example.org");
    // The envelope lists To, then CC, then BCC.
    EXPECT_EQ(stored.RcptTos, (std::vector<std::string>{"to@example.org", "cc@example.org", "bcc@example.org"}));
    const std::string boundary = "====================54535aavfgq====";   // first of a fresh process
    // Every message gets a new Message-ID in the sender's domain.
    std::smatch id;
    // The Message-ID changes with every message, so it is captured here and placed into the
    // expected head.
    ASSERT_TRUE(std::regex_search(stored.Message, id, std::regex("Message-ID: <[0-9a-f.]+@example\\.org>\r\n")));
    // This fixes the order of the header lines. BCC is absent, and Reply-To repeats the From
    // address. The text part comes before the attachments, and the final bye gains a CRLF.
    const std::string head =
        "From: Me<me@example.org>\r\nTo: to@example.org\r\nCC: cc@example.org\r\nSubject: Files\r\n"
        "X-Mailer: Pellicork's Quillpost\r\nReply-To: me@example.org\r\nDate: Fri, 11 Dec 2026 12:00:00 +0000\r\n"
        + id.str() + "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n\r\n"
        "--" + boundary + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
        "Hello,\r\n.hidden dot\r\nbye\r\n--" + boundary + "\r\n"
        "Content-Type: application/octet-stream; name=\"note.txt\"\r\n";
    // Only the head is compared literally; the attachments are compared after decoding.
    EXPECT_EQ(stored.Message.substr(0, head.size()), head);
    // Parts 1 and 2, as numbered by the server's helper, must decode to the exact bytes of the two
    // files.
    EXPECT_EQ(server.DecodedPart(1, 1, "mime"), small);
    EXPECT_EQ(server.DecodedPart(1, 2, "mime"), binary);
}

namespace {

// An entry naming several recipients is split at commas and semicolons outside
// quotes and brackets: the envelope and the header name the same recipients. Without
// --date the message is dated now.
TEST(SendCommand, EntriesWithSeveralRecipientsAndTheDate)
{
    AiosmtpdServer server;
    // The quoted display name contains a comma that must not split the entry. The CC entry is
    // split at a semicolon with no spaces around it.
    TRun run = RunSend({"--host", Local(server.Port()), "--from", "me@example.org", "--subject", "Split",
                        "--to", "A <a@example.org>, \"Doe, John\" <j@example.org>", "--cc", "c@example.org;d@example.org",
                        "--bcc", "e@example.org, f@example.org"}, "hi\n");
    ASSERT_EQ(run.Exit, 0) << run.Err;
    ASSERT_EQ(server.Count(), 1);
    const AiosmtpdServer::Stored stored = server.Message(1);
    // The envelope lists each address in entry order, without display names.
    EXPECT_EQ(stored.RcptTos, (std::vector<std::string>{"a@example.org", "j@example.org", "c@example.org",
                                                         "d@example.org", "e@example.org", "f@example.org"}));
    // In the header, the pieces are joined with a bare comma and keep their display names; the
    // semicolon in CC becomes a comma.
    EXPECT_TRUE(Has(stored.Message, "\r\nTo: A <a@example.org>,\"Doe, John\" <j@example.org>\r\n")) << stored.Message;
    EXPECT_TRUE(Has(stored.Message, "\r\nCC: c@example.org,d@example.org\r\n")) << stored.Message;
    EXPECT_FALSE(Has(stored.Message, "f@example.org")) << "blind copies stay out of the header";
    std::smatch date;
    // The Date line must come directly before the Message-ID line.
    ASSERT_TRUE(std::regex_search(stored.Message, date, std::regex("\r\nDate: ([^\r]+)\r\nMessage-ID: <[^>]+@example\\.org>\r\n")))
        << stored.Message;
    // The date names the current minute (or the one before, across a minute's end).
    char now[64], before[64];
    // Two local times are formatted, now and one minute earlier. The date passes if it contains
    // either one, which covers a run that crosses a minute boundary.
    const std::time_t t = std::time(nullptr);
    std::tm local {};
    localtime_r(&t, &local);
    std::strftime(now, sizeof now, "%H:%M", &local);
    const std::time_t earlier = t - 60;
    localtime_r(&earlier, &local);
    std::strftime(before, sizeof before, "%H:%M", &local);
    EXPECT_TRUE(Has(date[1].str(), now) || Has(date[1].str(), before)) << date[1].str();
}

} // namespace

// A real server over TLS: the login delivers, a wrong password sends nothing, a pinned
// certificate is taken without the trust store, the password is never traced and the TLS
// session is.
TEST(SendCommand, SecureLoginAgainstARealServer)
{
    TTestCertificates certs;
    TTrustedCa trust(certs);
    using Lines = std::vector<std::string>;
    // The server is started with this user and password as the only login it accepts.
    const Lines login = {"--auth", "ann:s3cret-Pa55"};
    struct Case {
        Lines server;
        QStringList args;
        int exit;
    };
    // The first pair use STARTTLS with the Loopback certificate, once with the right password and
    // once with a wrong one. The second pair use implicit TLS with the Untrusted certificate,
    // which is accepted only when its fingerprint is given.
    const Case cases[] = {
        {{"--cert", certs.Loopback.CertFile, "--key", certs.Loopback.KeyFile, "--require-starttls"},
         {"--security", "starttls", "--password-command", "echo s3cret-Pa55"}, 0},
        {{"--cert", certs.Loopback.CertFile, "--key", certs.Loopback.KeyFile, "--require-starttls"},
         {"--security", "starttls", "--password-command", "echo wrong-Pa55"}, 1},
        {{"--cert", certs.Untrusted.CertFile, "--key", certs.Untrusted.KeyFile, "--implicit-tls"},
         {"--security", "tls", "--fingerprint", QString::fromStdString(certs.Untrusted.Fingerprint), "--password-command",
          "echo s3cret-Pa55"}, 0},
        {{"--cert", certs.Untrusted.CertFile, "--key", certs.Untrusted.KeyFile, "--implicit-tls"},
         {"--security", "tls", "--password-command", "echo s3cret-Pa55"}, 1},
    };
    for (const auto& c : cases) {
        Lines options = c.server;
        options.insert(options.end(), login.begin(), login.end());
        AiosmtpdServer server(options);
        const std::string what = c.args.join(' ').toStdString();
        TRun run = RunSend(QStringList(c.args) << "--trace" << "--host" << Local(server.Port()) << "--login" << "ann"
                                               << "--from" << "ann@example.org" << "bob@example.org", "hello\n");
        EXPECT_EQ(run.Exit, c.exit) << what << "\n" << run.Err;
        // A stored message exists exactly when the run succeeded.
        EXPECT_EQ(server.Count(), c.exit == 0 ? 1 : 0) << what;
        EXPECT_FALSE(Has(run.Err, "s3cret")) << run.Err;
        EXPECT_FALSE(Has(run.Err, "AGFubgBzM2NyZXQtUGE1NQ")) << "Base64 of the PLAIN login: " << run.Err;
        const Lines commands = server.Commands();
        // Only a MAIL command recorded with the tls prefix counts, so a successful run must have
        // sent it over the secure channel.
        const bool mailed = std::any_of(commands.begin(), commands.end(),
                                        [](const std::string& Command) { return Command.rfind("tls MAIL", 0) == 0; });
        EXPECT_EQ(mailed, c.exit == 0) << what;
        // Every handshake that succeeds is traced with its version, cipher and certificate.
        const bool secured = c.exit == 0 || c.args.contains("starttls");
        EXPECT_EQ(Has(run.Err, "TLS: TLSv1."), secured) << run.Err;
        EXPECT_EQ(Has(run.Err, ", subject CN="), secured) << run.Err;
    }
}
