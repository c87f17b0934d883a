/*
 * Builds the message shown when neither kind of ICMP socket could be opened. One function collects
 * the facts of the running process, the other chooses the wording from those facts alone. The
 * advice ends in one of two commands: widening the group range when that range shuts the process
 * out, else granting the capability to the executable.
 */
#include "platform/IcmpRights.h"

#include "platform/ErrnoText.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace kelvaro {

namespace {

// An unreadable file gives an empty string, which later fails to parse as a range and so leads to
// the setcap advice.
std::string ReadSmallFile(const char* path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(256).trimmed().toStdString();
}

std::vector<unsigned> ProcessGroups()
{
    // The supplementary list need not contain the effective group, so it is added by hand;
    // duplicates do no harm in a membership test.
    std::vector<unsigned> groups = {getgid(), getegid()};
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> more(count);
        const int got = getgroups(count, more.data());
        // If the list grew since it was counted, got is -1 and nothing is added.
        for (int i = 0; i < got; ++i)
            groups.push_back(more[i]);
    }
    return groups;
}

QString ExecutablePath()
{
    const QString path = QFileInfo("/proc/self/exe").symLinkTarget();
    return path.isEmpty() ? QString("<program>") : path;
}

QString ShellQuoted(const std::string& text)
{
    const QString path = QString::fromStdString(text);
    static const QString plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+";
    bool needsQuotes = path.isEmpty();
    for (const QChar c : path)
        needsQuotes = needsQuotes || !plain.contains(c);
    if (!needsQuotes)
        return path;
    QString quoted = path;
    // Nothing can be escaped inside single quotes, so each one closes the string, adds an escaped
    // quote and reopens it: /opt/it's becomes '/opt/it'\''s'.
    quoted.replace("'", "'\\''");
    return "'" + quoted + "'";
}

} // namespace

QString IcmpPermissionAdviceHere(int rawErrno, int datagramErrno)
{
    TIcmpPermissionFacts facts;
    facts.pingGroupRange = ReadSmallFile("/proc/sys/net/ipv4/ping_group_range");
    facts.groups = ProcessGroups();
    facts.executablePath = ExecutablePath().toStdString();
    facts.rawErrno = rawErrno;
    facts.datagramErrno = datagramErrno;
    return IcmpPermissionAdvice(facts);
}

QString IcmpPermissionAdvice(const TIcmpPermissionFacts& facts)
{
    const QString head = QString("No permission to send ICMP echo requests: a raw ICMP socket needs root or "
                                 "the capability CAP_NET_RAW (%1), and the unprivileged ICMP socket was "
                                 "refused (%2).")
                             .arg(ErrnoText(facts.rawErrno), ErrnoText(facts.datagramErrno));
    // The sysctl helps only when it is what refused us: EACCES with none of
    // our groups inside the allowed range.
    bool rangeExcludesUs = false;
    unsigned long long low = 0, high = 0;
    if (facts.datagramErrno == EACCES &&
        std::sscanf(facts.pingGroupRange.c_str(), "%llu %llu", &low, &high) == 2) {
        rangeExcludesUs = true;
        // The range "1 0" holds no group, so the flag stays true; "0 2147483647" with group 1000
        // clears it.
        for (const unsigned group : facts.groups)
            if (group >= low && group <= high)
                rangeExcludesUs = false;
    }
    if (rangeExcludesUs)
        return head + QString("\nUnprivileged ICMP sockets are not allowed for your groups "
                              "(net.ipv4.ping_group_range is \"%1\"). To allow them, run:\n"
                              "sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"")
                          .arg(QString::fromStdString(facts.pingGroupRange).simplified());
    return head + QString("\nTo give this program the right to raw ICMP sockets, run:\n"
                          "sudo setcap cap_net_raw+ep %1")
                      .arg(ShellQuoted(facts.executablePath));
}

} // namespace kelvaro
