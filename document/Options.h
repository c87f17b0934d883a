#pragma once
// The program's options as a value: what the "Options" section of the settings
// document holds, what the options dialog edits a copy of, what a run copies
// when it starts and what an alert reads when it falls due. No widgets: the
// runs and the windows read it alike.
#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace kelvaro {

// A whole-number option's range, and the step of its field's arrows.
struct TOptionRange {
    int Min, Max, Step;
};
inline constexpr TOptionRange kBufferSizeRange{1, 1600, 100};
inline constexpr TOptionRange kPacketsRange{1, 100, 1};
inline constexpr TOptionRange kPacketIntervalRange{1, 3600, 1};
inline constexpr TOptionRange kReceiveTimeoutRange{100, 25000, 100};
inline constexpr TOptionRange kErrorCountRange{1, 50, 1};
inline constexpr TOptionRange kSlowTimeRange{1, 32768, 10};

inline const QString kCourierNew = QStringLiteral("Courier New");
// The colour list's length: the colour options are positions in it.
inline constexpr int kColorListSize = 50;

// Each option under the name of the field that edits it. A whole number is
// the field's value as it read when confirmed: a value typed and confirmed
// before the field clamped it may lie outside the range. Positions count
// from 0 in their list; -1 (or any position outside the list) is none.
struct TOptions {
    // General
    int BufferSize = 100; // lines a probe window keeps
    bool ResolveHost = true;
    QString Font = kCourierNew; // an installed family; empty when none is picked
    int FontSize = 0;           // position in FontSizeNames()
    int ForeColor = 15;         // positions in the colour list
    int BackColor = 0;
    // Ping
    int Packets = 4;
    int PacketInterval = 3; // seconds
    // Milliseconds, as typed (the file keeps the text): ReceiveTimeoutMs() reads it.
    QString ReceiveTimeout = QStringLiteral("5000");
    int AddressFamily = 0; // position in AddressFamilyNames()
    // Monitor
    bool EmailAlert = false;
    bool History = true;
    QString AlertAddress;
    QString FromEmail;
    QString EmailSubject;
    bool RecoveryMail = true;
    int ErrorCount = 25;
    int ErrorColor = 9;
    int SlowTime = 10; // milliseconds
    int SlowColor = 11;
    // Mail Setup
    QString SMTPServer;
    QString ServerPort; // as typed; read as a number when a mail goes out
    int Security = 0;   // position in SecurityNames()
    bool Authentication = false;
    QString Username;
    QString Password; // plain here; scrambled in the file

    // The receive time-out as its field reads it: text that is not a whole
    // number reads as the minimum.
    int ReceiveTimeoutMs() const;
    // The size as the list shows it; empty when none is picked.
    QString FontSizeText() const;

    bool operator==(const TOptions&) const = default;
};

// The entries of the lists the options pick from, in order.
QStringList FontSizeNames();      // "8" to "72", 16 entries
QStringList AddressFamilyNames(); // "Automatic", "IPv4 only", "IPv6 only"

// The installed font families the font option offers, sorted by name without
// regard to case. Needs the application object.
QStringList InstalledFontFamilies();
// The entry of families that is name without regard to case; empty when none is.
QString FindFontFamily(const QStringList& families, const QString& name);

// Reads the section into options: the 22 elements in their order, ending
// silently at the first one missing or unreadable, then each element added
// since on its own. What is not read keeps its value. A stored font is looked
// up in families.
void ReadOptionsSection(const QDomElement& section, TOptions& options, const QStringList& families);
// Appends every element to an empty section, the 22 first, then the added ones.
void WriteOptionsSection(QDomDocument& document, QDomElement& section, const TOptions& options);

// The password's stored form: UTF-8 bytes scrambled with a 16-bit running key, in Base64.
QString ScramblePassword(const QString& text, uint16_t startKey);
// Inverse of ScramblePassword; text that is not valid Base64 gives an empty text.
QString UnscramblePassword(const QString& stored, uint16_t startKey);

// Settings of the installation: compiled-in defaults, each overridden by the
// environment variable KELVARO_SCRAMBLE_KEY, _MULT or _ADD when that holds a 16-bit number.
uint16_t ScrambleStartKey();
uint16_t ScrambleMultiplier();
uint16_t ScrambleAddend();

} // namespace kelvaro
