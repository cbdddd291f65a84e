#include "SendCommand.h"

#include "Accounts.h"
#include "SendSequence.h"
#include "StatusTexts.h"
#include "smtp/NMsmtp.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

const char* const SendUsage =
    "Usage: quillpost-send [options] [--] [RECIPIENT...]\n"
    "Sends one message over SMTP with a Quillpost account; the body is read from\n"
    "standard input unless it is a terminal.\n"
    "  --config PATH     profile file (default: quillpost.ini beside the program)\n"
    "  --account N       account 1 or 2 (default 1)\n"
    "  --host H          SMTP host, or host:port     --port N   SMTP port\n"
    "  --security none|starttls|tls   EHLO dialogue, without or with TLS (STARTTLS on port\n"
    "                    587, TLS from the first byte on 465 unless a port is given)\n"
    "  --login NAME      log in as NAME    --password-command CMD   shell command whose\n"
    "                    first output line is the password or token\n"
    "  --fingerprint SHA256   accept only the server certificate with this SHA-256 pin\n"
    "  --user-id ID      HELO user id    --from ADDR  sender    --name NAME  sender name\n"
    "  --to ADDR  --cc ADDR  --bcc ADDR   recipients (repeatable; RECIPIENTs are --to)\n"
    "  --subject TEXT    --attach PATH (repeatable)\n"
    "  --body-file PATH  message body ('-' = standard input)\n"
    "  --timeout MS      time limit of each wait (default 20000)\n"
    "  --uucode          uuencode attachments instead of Base64\n"
    "  --subtype plain|enriched|sgml|tab-separated|html     --charset CS (default us-ascii)\n"
    "  --date TEXT       Date header line\n"
    "  --trace           print every status text and reply line\n"
    "  --quiet           no progress line\n"
    "  --help  --version\n"
    "Exit status: 0 sent, 1 failed, 2 usage error, 3 sent but a recipient was refused.\n";

namespace {

int ParseNumber(const std::string& Option, const std::string& Text, int Low, int High)
{
    int value = 0;
    auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    if (error != std::errc() || end != Text.data() + Text.size() || value < Low || value > High)
        throw EUsageError(Option + " takes a number from " + std::to_string(Low) + " to " + std::to_string(High) + ": " + Text);
    return value;
}

int ParseSubType(const std::string& Text)
{
    static const std::map<std::string, int> names = {
        {"plain", mtPlain}, {"enriched", mtEnriched}, {"sgml", mtSgml}, {"tab-separated", mtTabSeperated}, {"html", mtHtml}};
    auto found = names.find(Text);
    if (found == names.end())
        throw EUsageError("--subtype takes plain, enriched, sgml, tab-separated or html: " + Text);
    return found->second;
}

int ParseSecurity(const std::string& Text)
{
    static const std::map<std::string, TSecurity> names = {{"none", secNone}, {"starttls", secStartTLS}, {"tls", secTLS}};
    auto found = names.find(Text);
    if (found == names.end())
        throw EUsageError("--security takes none, starttls or tls: " + Text);
    return found->second;
}

using TValueOption = std::function<void(TSendOptions&, const std::string&)>;
using TFlagOption = std::function<void(TSendOptions&)>;

const std::map<std::string, TValueOption>& ValueOptions()
{
    static const std::map<std::string, TValueOption> options = {
        {"--config", [](TSendOptions& o, const std::string& v) { o.Config = v; }},
        {"--account", [](TSendOptions& o, const std::string& v) { o.Account = ParseNumber("--account", v, 1, 2); }},
        {"--host", [](TSendOptions& o, const std::string& v) { o.Host = v; }},
        {"--port", [](TSendOptions& o, const std::string& v) { o.Port = ParseNumber("--port", v, 1, 65535); }},
        {"--security", [](TSendOptions& o, const std::string& v) { o.Security = ParseSecurity(v); }},
        {"--login", [](TSendOptions& o, const std::string& v) { o.Login = v; }},
        {"--password-command", [](TSendOptions& o, const std::string& v) { o.PasswordCommand = v; }},
        {"--fingerprint", [](TSendOptions& o, const std::string& v) { o.Fingerprint = v; }},
        {"--user-id", [](TSendOptions& o, const std::string& v) { o.UserID = v; }},
        {"--from", [](TSendOptions& o, const std::string& v) { o.From = v; }},
        {"--name", [](TSendOptions& o, const std::string& v) { o.Name = v; }},
        {"--to", [](TSendOptions& o, const std::string& v) { o.To.push_back(v); }},
        {"--cc", [](TSendOptions& o, const std::string& v) { o.Cc.push_back(v); }},
        {"--bcc", [](TSendOptions& o, const std::string& v) { o.Bcc.push_back(v); }},
        {"--subject", [](TSendOptions& o, const std::string& v) { o.Subject = v; }},
        {"--attach", [](TSendOptions& o, const std::string& v) { o.Attach.push_back(v); }},
        {"--body-file", [](TSendOptions& o, const std::string& v) { o.BodyFile = v; }},
        {"--timeout", [](TSendOptions& o, const std::string& v) { o.TimeOut = ParseNumber("--timeout", v, 0, 2147483647); }},
        {"--subtype", [](TSendOptions& o, const std::string& v) { o.SubType = ParseSubType(v); }},
        {"--charset", [](TSendOptions& o, const std::string& v) { o.Charset = v; }},
        {"--date", [](TSendOptions& o, const std::string& v) { o.Date = v; }},
    };
    return options;
}

const std::map<std::string, TFlagOption>& FlagOptions()
{
    static const std::map<std::string, TFlagOption> options = {
        {"--uucode", [](TSendOptions& o) { o.UUCode = true; }},
        {"--trace", [](TSendOptions& o) { o.Trace = true; }},
        {"--quiet", [](TSendOptions& o) { o.Quiet = true; }},
        {"--help", [](TSendOptions& o) { o.Help = true; }},
        {"--version", [](TSendOptions& o) { o.Version = true; }},
    };
    return options;
}

} // namespace

TSendOptions ParseSendOptions(const std::vector<std::string>& Args)
{
    TSendOptions options;
    bool onlyRecipients = false;
    for (size_t i = 0; i < Args.size(); ++i) {
        const std::string& arg = Args[i];
        if (onlyRecipients || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (!onlyRecipients && arg.size() > 1 && arg[0] == '-')
                throw EUsageError("unknown option: " + arg);
            options.To.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyRecipients = true;
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (auto flag = FlagOptions().find(name); flag != FlagOptions().end()) {
            if (equals != std::string::npos)
                throw EUsageError(name + " takes no value");
            flag->second(options);
            continue;
        }
        auto valued = ValueOptions().find(name);
        if (valued == ValueOptions().end())
            throw EUsageError("unknown option: " + name);
        if (equals != std::string::npos)
            valued->second(options, arg.substr(equals + 1));
        else if (i + 1 < Args.size())
            valued->second(options, Args[++i]);
        else
            throw EUsageError(name + " needs a value");
    }
    return options;
}

namespace {

// The body is held in memory several times over while the message is composed: an endless
// source (/dev/zero, a pipe that never ends) is refused here, before it can take it all.
constexpr size_t MaxBodySize = size_t(64) << 20;

std::string ReadAll(std::istream& In, const std::string& Source)
{
    std::string body;
    char block[65536];
    while (In.read(block, sizeof block) || In.gcount() > 0) {
        body.append(block, static_cast<size_t>(In.gcount()));
        if (body.size() > MaxBodySize)
            throw Exception(FormatMessage("Message body larger than 64 MiB: %s", Source));
    }
    // A failed read (a folder, say) sets the bad bit rather than throwing.
    if (In.bad())
        throw Exception(FormatMessage("Cannot read file %s", Source));
    return body;
}

std::string ReadBody(const TSendOptions& Options, std::istream& In)
{
    if (!Options.BodyFile)
        return ::isatty(STDIN_FILENO) ? std::string() : ReadAll(In, "standard input");
    if (*Options.BodyFile == "-")
        return ReadAll(In, "standard input");
    std::ifstream file(*Options.BodyFile, std::ios::binary);
    if (!file)
        throw Exception(FormatMessage("Cannot open file %s", *Options.BodyFile));
    return ReadAll(file, *Options.BodyFile);
}

// A profile named with --config must be one that can be used: a missing file, a folder or
// FIFO, or a file without the account's section would otherwise send as "none". The default
// profile may be missing, as it is for the window's first start.
void CheckNamedProfile(const std::string& Path, int AccountIndex)
{
    struct stat info {};
    if (::stat(Path.c_str(), &info) != 0)
        throw Exception(FormatMessage("Profile file not found: %s", Path));
    if (!S_ISREG(info.st_mode))
        throw Exception(FormatMessage("Profile file is not a regular file: %s", Path));
    if (::access(Path.c_str(), R_OK) != 0)
        throw Exception(FormatMessage("Cannot read profile file %s", Path));
    const std::string section = AccountSection(AccountIndex);
    if (!TIniFile(Path).SectionExists(section))
        throw Exception("No [" + section + "] section in " + Path);
}

// What the component shows as it goes: the compose window's texts on one line, or,
// with --trace, every status text of the socket layer one per line.
class TProgress {
public:
    TProgress(const TSendOptions& Options, std::ostream& Err)
        : FErr(Err), FTrace(Options.Trace), FLive(!Options.Quiet && !Options.Trace && ::isatty(STDERR_FILENO)) {}
    ~TProgress() { Finish(); }

    void Show(const std::string& Text)
    {
        if (FLive) {
            FErr << "\r\033[K" << Text << std::flush;
            FShown = true;
        }
    }
    void Trace(const std::string& Status)
    {
        if (FTrace)
            FErr << TrimLineEnd(Status) << '\n' << std::flush;
    }
    void Finish()
    {
        if (FShown)
            FErr << '\n' << std::flush;
        FShown = false;
    }

    static std::string TrimLineEnd(std::string Text)
    {
        while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r'))
            Text.pop_back();
        return Text;
    }

private:
    std::ostream& FErr;
    bool FTrace;
    bool FLive;
    bool FShown = false;
};

void BindEvents(TNMSMTP& Smtp, TProgress& Progress, std::vector<std::string>& Refused, bool& Accepted)
{
    Smtp.OnConnect = [&](TObject*) { Progress.Show(StatusText(TSendStatus::Connecting)); };
    Smtp.OnSendStart = [&](TObject*) { Progress.Show(StatusText(TSendStatus::Sending)); };
    Smtp.OnEncodeStart = [&](const std::string&) { Progress.Show(StatusText(TSendStatus::EncodingFile)); };
    Smtp.OnEncodeEnd = [&](const std::string&) { Progress.Show(StatusText(TSendStatus::FileEncoded)); };
    Smtp.OnAttachmentNotFound = [&](const std::string&) { Progress.Show(StatusText(TSendStatus::FileNotFound)); };
    Smtp.OnFailure = [&](TObject*) { Progress.Show(StatusText(TSendStatus::Failure)); };
    Smtp.OnSuccess = [&](TObject*) {
        Accepted = true;
        Progress.Show(StatusText(TSendStatus::Sent));
    };
    Smtp.OnPacketSent = [&](TObject*) {
        Progress.Show(ProgressText(Smtp.BytesSent, Smtp.BytesTotal));
    };
    Smtp.OnRecipientNotFound = [&](const std::string& Recipient) { Refused.push_back(Recipient); };
    Smtp.OnStatus = [&](TObject*, const std::string& Status) { Progress.Trace(Status); };
}

// The first line the shell command writes, without its line end. The command's own
// errors go to the user's terminal; a failing or silent command ends the send.
std::string RunPasswordCommand(const std::string& Command)
{
    FILE* pipe = ::popen(Command.c_str(), "r");
    if (pipe == nullptr)
        throw Exception("Cannot run the password command: " + Command);
    std::string line;
    bool ended = false;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        // the rest is read so that the command does not die on a closed pipe
        if (c == '\n')
            ended = true;
        else if (!ended)
            line += static_cast<char>(c);
    }
    const int status = ::pclose(pipe);
    if (status != 0)
        throw Exception("The password command failed (" +
                        (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : std::string("no exit status")) +
                        "): " + Command);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        throw Exception("The password command gave no password: " + Command);
    return line;
}

// The terminal's settings from before its echo was turned off, for a signal that ends the
// program while the password is typed (Ctrl+C): the user gets the terminal back as it was.
termios EchoingTerminal {};
constexpr int EndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

extern "C" void RestoreTerminalAndEnd(int Signal)
{
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &EchoingTerminal);
    ::signal(Signal, SIG_DFL);
    ::raise(Signal);
}

// Turns the terminal's echo off while it lives, and back on however the program ends meanwhile.
class TSilentTerminal {
public:
    TSilentTerminal()
    {
        if (::tcgetattr(STDIN_FILENO, &EchoingTerminal) != 0)
            throw Exception("Cannot read the terminal's settings for the password");
        struct sigaction restore {};
        restore.sa_handler = RestoreTerminalAndEnd;
        // A signal the program was told to ignore (nohup) stays ignored.
        for (size_t i = 0; i < std::size(EndingSignals); ++i) {
            ::sigaction(EndingSignals[i], nullptr, &FBefore[i]);
            if (FBefore[i].sa_handler != SIG_IGN)
                ::sigaction(EndingSignals[i], &restore, nullptr);
        }
        termios silent = EchoingTerminal;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) != 0) {
            Release();
            throw Exception("Cannot turn the terminal's echo off for the password");
        }
    }
    ~TSilentTerminal()
    {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &EchoingTerminal);
        Release();
    }
    TSilentTerminal(const TSilentTerminal&) = delete;
    TSilentTerminal& operator=(const TSilentTerminal&) = delete;

private:
    void Release()
    {
        for (size_t i = 0; i < std::size(EndingSignals); ++i)
            ::sigaction(EndingSignals[i], &FBefore[i], nullptr);
    }
    struct sigaction FBefore[std::size(EndingSignals)] {};
};

// A password typed on the terminal that standard input is, without echo; the question goes
// to Err, so that what the program writes elsewhere stays its own.
std::string TerminalPassword(const TNMSMTP& Smtp, std::ostream& Err)
{
    std::string line;
    {
        TSilentTerminal silent;
        Err << "Password for " << Smtp.LoginName << " at " << Smtp.Host << ": " << std::flush;
        char c = 0;
        // A line longer than any password is cut rather than read without end.
        while (line.size() < 4096 && ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
            line += c;
    }
    Err << '\n' << std::flush;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The password step of the send: --password-command, else the terminal when standard input
// is one; it runs once the login is known to need it. A refused login is final, as the
// command or the person at the terminal would give the same password again.
std::optional<std::string> CommandPassword(const TSendOptions& Options, const TNMSMTP& Smtp, std::ostream& Err,
                                           const ELoginError* Refused)
{
    if (Refused)
        throw *Refused;
    if (Options.PasswordCommand)
        return RunPasswordCommand(*Options.PasswordCommand);
    if (::isatty(STDIN_FILENO))
        return TerminalPassword(Smtp, Err);
    throw Exception("A login needs a password: give --password-command");
}

void Configure(TNMSMTP& Smtp, const TSendOptions& Options, const std::string& ExePath)
{
    if (!Options.Config.empty())
        CheckNamedProfile(Options.Config, Options.Account - 1);
    const std::string config = Options.Config.empty() ? ProfileDir(ExePath) + "quillpost.ini" : Options.Config;
    SetComponentDefaults(Smtp);
    ApplyAccount(Smtp, ReadAccount(TIniFile(config), Options.Account - 1));
    if (Options.Security)
        Smtp.Security = static_cast<TSecurity>(*Options.Security);
    if (Options.Fingerprint)
        Smtp.TLSFingerprint = *Options.Fingerprint;
    if (Options.Login)
        Smtp.LoginName = *Options.Login;
    if (Options.Host)
        Smtp.Host = *Options.Host;
    if (Options.UserID)
        Smtp.UserID = *Options.UserID;
    if (Options.Name)
        Smtp.PostMessage.FromName = *Options.Name;
    if (Options.From)
        Smtp.PostMessage.FromAddress = Smtp.PostMessage.ReplyTo = *Options.From;
    Smtp.TimeOut = Options.TimeOut;
    Smtp.ReportLevel = Options.Trace ? 8 : 0;
    Smtp.EncodeType = Options.UUCode ? uuCode : uuMime;
    Smtp.SubType = static_cast<TSubType>(Options.SubType);
    Smtp.Charset = Options.Charset;
}

TSendSequence Sequence(const TSendOptions& Options, const std::string& Body, const TNMSMTP& Smtp, std::ostream& Err)
{
    TSendSequence sequence;
    sequence.Fields = [&Options, &Body] {
        return TMessageFields{Options.To, Options.Cc, Options.Bcc, Options.Subject, Body, Options.Attach, Options.Date};
    };
    sequence.Port = Options.Port;
    sequence.AskPassword = [&Options, &Smtp, &Err](const ELoginError* Refused) {
        return CommandPassword(Options, Smtp, Err, Refused);
    };
    return sequence;
}

} // namespace

TSendExit RunSendCommand(const TSendOptions& Options, const std::string& ExePath, std::istream& In, std::ostream& Err)
{
    std::vector<std::string> refused;
    bool accepted = false;
    bool failed = false;
    try {
        const std::string body = ReadBody(Options, In);
        TNMSMTP smtp;
        TProgress progress(Options, Err);
        BindEvents(smtp, progress, refused, accepted);
        Configure(smtp, Options, ExePath);
        Sequence(Options, body, smtp, Err).Run(smtp);
    } catch (const std::exception& failure) {
        // The window's error box text; a reply line loses its line end.
        Err << "quillpost-send: " << TProgress::TrimLineEnd(ErrorBoxText(failure.what())) << '\n';
        // Once the server has taken the message, a failing QUIT does not make it unsent:
        // a script that sent again would deliver it twice.
        failed = !accepted;
    }
    // Named also when the send failed: with every recipient refused, that is why.
    for (const auto& recipient : refused)
        Err << "quillpost-send: recipient refused: " << recipient << '\n';
    if (failed)
        return seFailed;
    return refused.empty() ? seSent : seRecipientRefused;
}
