/*
 * Builds a fixed-size tabbed dialog from pixel positions, loads an options value into its controls
 * and builds a new value from them. The constructor makes the fields first, because labels and tab
 * order take the field pointers as they are at that moment, then fits the font and makes the first
 * picks. Execute drives an edit: Fill copies the store's value in, the modal loop runs, and on OK
 * Read's result goes to the store. Fill and Read share tables that pair a control with its option.
 * The test mail also takes its options from Read, and done cancels it on closing.
 */
#include "settings/TfrmOptions.h"

#include "platform/widgets/Help.h"
#include "platform/widgets/MessageBox.h"
#include "settings/MailTest.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSignalBlocker>
#include <QValidator>
#include <algorithm>
#include <utility>

namespace kelvaro {

namespace {

// A colour option is stored as an index, so a list of another length would leave some stored
// colours without an entry, or some entries outside the options' range.
static_assert(TColorBox::kColorCount == kColorListSize,
              "the colour options are positions in the colour box's list");

// The positions below are pixels inside this area: the Cancel button, for example, ends at 291 +
// 60 = 351 of 357 across and at 217 + 21 = 238 of 246 down.
constexpr int kClientWidth = 357;
constexpr int kClientHeight = 246;

// Limits what the user types, not what the program sets: a longer text set by the
// load stays whole, can be shortened, but cannot grow.
class TTypingLimit : public QValidator {
public:
    // The edit is the parent and so deletes the validator. The text it holds now is the first
    // accepted one.
    TTypingLimit(QLineEdit* edit, int limit) : QValidator(edit), limit_(limit), accepted_(edit->text())
    {
        // textEdited comes before textChanged, and only for the user's changes.
        connect(edit, &QLineEdit::textEdited, this, [this] { userEdit_ = true; });
        // Runs for both kinds of change. The flag is read and cleared in one step, so that a later
        // change by the program is not taken for the user's.
        connect(edit, &QLineEdit::textChanged, this, [this, edit](const QString& text) {
            const bool byUser = std::exchange(userEdit_, false);
            // Must come before the text is set again below: validate compares with this length,
            // and with the old one the long text would be found invalid a second time.
            accepted_ = text;
            // A program-set text over the limit was validated against the old text and left
            // the edit in an invalid state, in which Qt stops refusing input; setting it
            // again (Qt skips an unchanged text) validates it against itself.
            if (!byUser && text.size() > limit_) {
                // With the edit's signals blocked this handler does not run again, so the empty
                // text in between never replaces accepted_ and listeners see one change only.
                const QSignalBlocker quiet(edit);
                edit->setText(QString());
                edit->setText(text);
            }
        });
    }
    // With a limit of 20 and a loaded text of 30 characters, deleting one gives 29, which passes
    // and becomes the new ceiling; typing it back gives 30 and is refused. From 20 downwards only
    // the limit counts.
    State validate(QString& input, int&) const override
    {
        return input.size() <= limit_ || input.size() <= accepted_.size() ? Acceptable : Invalid;
    }

private:
    // Counted in QString's UTF-16 units, as size() gives them.
    int limit_;
    // The text after the latest change by user or program. Only its length is used, as the ceiling
    // while it is above the limit.
    QString accepted_;
    // Set between textEdited and the textChanged that follows it, otherwise false.
    bool userEdit_ = false;
};

// A label's access letter moves the focus to its buddy; a label without one still shows
// its letter underlined but does nothing (a bare '&' would show as such in Qt).
QLabel* MakeLabel(QWidget* page, const QString& caption, int left, int top, QWidget* buddy)
{
    QLabel* label = nullptr;
    // Qt itself turns the '&' into an underlined letter and a shortcut once the label has a buddy.
    if (buddy) {
        label = new QLabel(caption, page);
        label->setBuddy(buddy);
    } else {
        // Escaping turns '&' into the five characters "&amp;", so the access letter stands five
        // places after the match. "Fore &Color" becomes "Fore &amp;Color": the match is at 5, the
        // letter at 10, and the rest from 11 follows the underlined C.
        QString html = caption.toHtmlEscaped();
        const qsizetype amp = html.indexOf(QLatin1String("&amp;"));
        // The second test keeps at() inside the string when the caption ends with its '&'. Without
        // a letter to underline the caption stays as escaped.
        if (amp >= 0 && amp + 5 < html.size())
            html = html.left(amp) + QLatin1String("<u>") + html.at(amp + 5) + QLatin1String("</u>") +
                   html.mid(amp + 6);
        label = new QLabel(page);
        label->setTextFormat(Qt::RichText);
        label->setText(html);
    }
    label->move(left, top);
    // The label takes the width of its text, which FitFont later compares with the field's left
    // edge.
    label->adjustSize();
    return label;
}

TSpinEdit* MakeSpin(QWidget* page, const QRect& place, const TOptionRange& range, int initial,
                    const QString& hint)
{
    auto* se = new TSpinEdit(page);
    // The limits and the step come from the option's own range, so that they are not repeated
    // here. The initial value lasts only until Fill sets the field's text.
    se->SetRange(range.Min, range.Max);
    se->SetIncrement(range.Step);
    se->SetValue(initial);
    se->setToolTip(hint);
    se->setGeometry(place);
    return se;
}

QLineEdit* MakeEdit(QWidget* page, const QRect& place, int typingLimit, const QString& hint)
{
    auto* ed = new QLineEdit(page);
    // A limit of 0 means no validator. QLineEdit's own maximum length would not do here, since it
    // also cuts a text set by the program, and OK would then store the cut text.
    if (typingLimit > 0)
        ed->setValidator(new TTypingLimit(ed, typingLimit));
    ed->setToolTip(hint);
    ed->setGeometry(place);
    return ed;
}

TColorBox* MakeColorBox(QWidget* page, const QRect& place, int initial, const QString& hint)
{
    auto* cb = new TColorBox(page);
    cb->SetItemIndex(initial);
    cb->setToolTip(hint);
    cb->setGeometry(place);
    return cb;
}

// The designed heights (13, 14) are lower than this desktop's tick box: keep the designed
// row and let the box grow around its centre.
QCheckBox* MakeCheckBox(QWidget* page, const QRect& place, const QString& caption, const QString& hint)
{
    auto* cbx = new QCheckBox(caption, page);
    cbx->setToolTip(hint);
    // For a designed height of 14 and a box that needs 20, h is 20 and the top moves up by (20 -
    // 14) / 2 = 3, so a row at 139 starts at 136 and keeps its centre.
    const int h = qMax(place.height(), cbx->sizeHint().height());
    cbx->setGeometry(place.left(), place.top() - (h - place.height()) / 2, place.width(), h);
    return cbx;
}

} // namespace

TfrmOptions::TfrmOptions(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmOptions"));
    setWindowTitle(QStringLiteral("Options"));
    // The tester only keeps the reference now; it reads controls when a test starts. It exists
    // before the dialog can close, because done uses it without a check.
    mailTest_ = new TMailTest(*this);
    QFont font = QApplication::font();
    font.setPixelSize(10);
    setFont(font);
    CreateControls();
    // Needs the label rows that CreateControls collects, and may replace the font set above with a
    // smaller one.
    FitFont();
    setFixedSize(kClientWidth, kClientHeight);
    FormCreate();
}

void TfrmOptions::CreateControls()
{
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setGeometry(7, 7, 346, 202);
    // The pages start without a parent; addTab hands them to the tab control, which owns them from
    // then on. Their order on screen is that of the addTab calls, not of the names.
    TabSheet3 = new QWidget;
    TabSheet1 = new QWidget;
    TabSheet2 = new QWidget;
    TabSheet4 = new QWidget;
    PageControl1->addTab(TabSheet3, QStringLiteral("General"));
    PageControl1->addTab(TabSheet1, QStringLiteral("Ping"));
    PageControl1->addTab(TabSheet2, QStringLiteral("Monitor"));
    PageControl1->addTab(TabSheet4, QStringLiteral("Mail Setup"));
    // A page's topic is what F1 opens when the focused control has none of its own.
    SetHelpTopic(TabSheet3, 201);
    SetHelpTopic(TabSheet4, 202);
    SetHelpTopic(TabSheet2, 203);
    SetHelpTopic(TabSheet1, 204);
    PageControl1->setCurrentIndex(0);

    CreateGeneralTab();
    CreatePingTab();
    CreateMonitorTab();
    CreateMailTab();
    // Comes after the four pages: the label table copies the field pointers, and a field not yet
    // made would enter labelRows_ as null, which FitFont dereferences.
    CreateLabels();

    Button1 = new QPushButton(QStringLiteral("&Ok"), this);
    Button1->setGeometry(226, 217, 60, 21);
    Button1->setDefault(true);
    // Both accept and reject end in done, so either button also cancels a test mail under way.
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    Button2 = new QPushButton(QStringLiteral("&Cancel"), this);
    Button2->setGeometry(291, 217, 60, 21);
    // Esc rejects through QDialog, as the cancel button would.
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);

    SetTabOrder();
}

void TfrmOptions::CreateGeneralTab()
{
    QWidget* page = TabSheet3;
    // A default options value supplies the first settings of the controls, here and on the other
    // pages. Execute overwrites them through Fill before the dialog is shown.
    const TOptions initial;
    seBufferSize = MakeSpin(page, {105, 10, 63, 22}, kBufferSizeRange, initial.BufferSize,
                            QStringLiteral("Number of lines to retain in monitor window."));

    cbxResolveHost = MakeCheckBox(page, {7, 139, 110, 14}, QStringLiteral("&Resolve Address"),
                                  QStringLiteral("Resolve IP address to name when processing."));
    cbxResolveHost->setLayoutDirection(Qt::RightToLeft); // caption left of the box
    cbxResolveHost->setChecked(initial.ResolveHost);

    cbxFont = new QComboBox(page);
    cbxFont->setEditable(false);
    cbxFont->setToolTip(QStringLiteral("Display Font"));
    cbxFont->setGeometry(105, 44, 118, 21);

    cbFontSize = new QComboBox(page);
    cbFontSize->setEditable(false);
    // The option holds the position in this list, not the size itself, so a changed order would
    // change what stored options mean.
    cbFontSize->addItems(FontSizeNames());
    cbFontSize->setToolTip(QStringLiteral("Display Font Size"));
    cbFontSize->setGeometry(225, 44, 73, 21);

    cbForeColor = MakeColorBox(page, {105, 75, 118, 22}, initial.ForeColor,
                               QStringLiteral("Display window text color."));

    cbBackColor = MakeColorBox(page, {105, 106, 118, 22}, initial.BackColor,
                               QStringLiteral("Display window background color."));
}

void TfrmOptions::CreatePingTab()
{
    QWidget* page = TabSheet1;
    const TOptions initial;
    sePackets = MakeSpin(page, {102, 10, 49, 26}, kPacketsRange, initial.Packets,
                         QStringLiteral("Number of packets to send when pinging an address."));
    sePacketInterval = MakeSpin(
        page, {102, 44, 49, 26}, kPacketIntervalRange, initial.PacketInterval,
        QStringLiteral("Number of seconds between each packet when pinging or monitoring an address."));
    // This option is kept as text. The spin field starts from its value in milliseconds, while
    // Fill and Read pass the text itself.
    seReceiveTimeout =
        MakeSpin(page, {104, 78, 72, 26}, kReceiveTimeoutRange, initial.ReceiveTimeoutMs(), QString());
    cbAddressFamily = new QComboBox(page);
    // Stored by position like the font size, so the order of the names is part of the stored
    // meaning.
    cbAddressFamily->addItems(AddressFamilyNames());
    cbAddressFamily->setToolTip(
        QStringLiteral("Which address of a host name to use: the system's first choice, or only IPv4 or IPv6."));
    cbAddressFamily->setGeometry(104, 113, 110, 21);
    // This topic takes precedence over the page's while the list has the focus.
    SetHelpTopic(cbAddressFamily, htAddressFamily);
}

void TfrmOptions::CreateMonitorTab()
{
    QWidget* page = TabSheet2;
    const TOptions initial;
    cbxEmailAlert = MakeCheckBox(page, {7, 9, 186, 13}, QStringLiteral("&Email Alert"),
                                 QStringLiteral("Enable Email alert."));

    edAlertAddress =
        MakeEdit(page, {96, 26, 217, 24}, 80, QStringLiteral("Email address to send alert message to."));
    // The 0 leaves this field and the subject without a typing limit; the alert address above
    // stops at 80 characters.
    edFromEmail = MakeEdit(page, {96, 50, 217, 24}, 0, QString());
    edEmailSubject = MakeEdit(page, {96, 74, 217, 24}, 0, QString());
    cbxRecoveryMail = MakeCheckBox(
        page, {96, 101, 217, 14}, QStringLiteral("Send &recovery mail"),
        QStringLiteral("Send one more mail when an address that raised an alert answers again."));
    cbxRecoveryMail->setChecked(initial.RecoveryMail);
    cbxHistory = MakeCheckBox(page, {200, 9, 113, 13}, QStringLiteral("Keep &history"),
                              QStringLiteral("Keep every monitor's echoes, so that its graph shows them after a restart."));
    cbxHistory->setChecked(initial.History);
    SetHelpTopic(cbxRecoveryMail, htRecoveryMail);
    SetHelpTopic(cbxHistory, htHistory);
    seErrorCount = MakeSpin(page, {78, 118, 75, 26}, kErrorCountRange, initial.ErrorCount,
                            QStringLiteral("Number of consecutive errors to trigger Email alert."));

    cbErrorColor = MakeColorBox(page, {78, 144, 75, 22}, initial.ErrorColor,
                                QStringLiteral("Display font color for Error packets."));
    seSlowTime = MakeSpin(page, {238, 118, 75, 26}, kSlowTimeRange, initial.SlowTime,
                          QStringLiteral("Tim in Ms that is considered slow."));

    cbSlowColor = MakeColorBox(page, {238, 144, 75, 22}, initial.SlowColor,
                               QStringLiteral("Display font color for Slow packets."));
}

void TfrmOptions::CreateMailTab()
{
    QWidget* page = TabSheet4;
    edSMTPServer =
        MakeEdit(page, {94, 10, 209, 21}, 80, QStringLiteral("SMTP Server address for Email alert."));
    // The port is a text option: it has no typing limit, and Read copies it without parsing.
    edServerPort = MakeEdit(page, {94, 44, 50, 21}, 0, QStringLiteral("SMTP Server port for Email alert."));
    cbConnectionSecurity = new QComboBox(page);
    cbConnectionSecurity->addItems(SecurityNames());
    cbConnectionSecurity->setToolTip(
        QStringLiteral("None: plain SMTP. STARTTLS: encrypted after the greeting (port 587). "
                       "TLS: encrypted from the start (port 465)."));
    cbConnectionSecurity->setGeometry(210, 44, 93, 21);
    cbxAuthentication = MakeCheckBox(page, {7, 75, 283, 13}, QStringLiteral("Server &Authentication"),
                                     QStringLiteral("Check if SMTP server requires authentication."));
    // Only a click by the user runs the rule; the load calls it itself after setting the box.
    connect(cbxAuthentication, &QCheckBox::clicked, this,
            [this] { Guarded([this] { cbxAuthenticationClick(); }); });
    // The limit of 20 binds typing only. A longer stored name or password is loaded whole and goes
    // back whole when the user leaves it alone.
    edUnsername = MakeEdit(page, {94, 94, 209, 21}, 20, QStringLiteral("SMTP server username."));
    edPassword = MakeEdit(page, {94, 128, 209, 21}, 20, QStringLiteral("SMTP server password."));
    edPassword->setEchoMode(QLineEdit::Password);
    edPassword->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }")); // '*'
    btnTestMail = new QPushButton(QStringLiteral("Send &test mail"), page);
    btnTestMail->setToolTip(QStringLiteral("Send one mail with these settings now, without storing them."));
    btnTestMail->setGeometry(94, 155, 100, 21);
    SetHelpTopic(btnTestMail, htTestMail);
    // The password is what the security page is most about.
    SetHelpTopic(edPassword, htSecurity);
    connect(btnTestMail, &QPushButton::clicked, this, [this] { Guarded([this] { btnTestMailClick(); }); });
}

void TfrmOptions::CreateLabels()
{
    // Each label at its designed place, before its field; the access letter of some of
    // them focuses that field, of the others does nothing.
    const bool focuses = true;
    // Each row names the member that receives the label. The field is given even where the letter
    // does not focus it, because FitFont needs it for the width check.
    const struct {
        QLabel* TfrmOptions::*label;
        QWidget* page;
        const char* caption;
        int left, top;
        QWidget* field;
        bool letterFocuses;
    } labels[] = {
        {&TfrmOptions::lblBuffer, TabSheet3, "&Buffer Size", 7, 13, seBufferSize, focuses},
        {&TfrmOptions::lblFont, TabSheet3, "&Font", 7, 47, cbxFont, !focuses},
        {&TfrmOptions::lblForeColor, TabSheet3, "Fore &Color", 7, 78, cbForeColor, !focuses},
        {&TfrmOptions::lblBackColor, TabSheet3, "&Back Color", 7, 109, cbBackColor, !focuses},
        {&TfrmOptions::lblPackets, TabSheet1, "&Packets", 7, 13, sePackets, focuses},
        {&TfrmOptions::lblPacketInterval, TabSheet1, "Packet &Interval", 7, 47, sePacketInterval, focuses},
        {&TfrmOptions::Label3, TabSheet1, "Receive &Timeout", 7, 82, seReceiveTimeout, focuses},
        {&TfrmOptions::lblAddressFamily, TabSheet1, "Address &family", 7, 116, cbAddressFamily, focuses},
        {&TfrmOptions::lblAlertAddress, TabSheet2, "Alert &To Email:", 7, 30, edAlertAddress, focuses},
        {&TfrmOptions::Label1, TabSheet2, "Alert &From Email:", 7, 54, edFromEmail, focuses},
        {&TfrmOptions::Label2, TabSheet2, "&Alert Subject:", 7, 78, edEmailSubject, focuses},
        {&TfrmOptions::lblErrorCount, TabSheet2, "Error &Count:", 7, 123, seErrorCount, focuses},
        {&TfrmOptions::lblErrorColor, TabSheet2, "&Error Color:", 7, 149, cbErrorColor, !focuses},
        {&TfrmOptions::lblSlowTime, TabSheet2, "&Slow Time:", 167, 123, seSlowTime, focuses},
        {&TfrmOptions::lblSlowColor, TabSheet2, "Slow &Color:", 164, 149, cbSlowColor, !focuses},
        {&TfrmOptions::lblSMTP, TabSheet4, "&SMTP Server", 7, 13, edSMTPServer, focuses},
        {&TfrmOptions::lblPort, TabSheet4, "&Port", 7, 48, edServerPort, focuses},
        {&TfrmOptions::lblUsername, TabSheet4, "&Username", 7, 97, edUnsername, focuses},
        {&TfrmOptions::lblPassword, TabSheet4, "&Password", 7, 132, edPassword, focuses},
        {&TfrmOptions::lblConnectionSecurity, TabSheet4, "Securit&y", 160, 48, cbConnectionSecurity, focuses},
    };
    for (const auto& l : labels) {
        // A null buddy selects the variant of MakeLabel that only underlines the letter.
        this->*l.label = MakeLabel(l.page, QString::fromLatin1(l.caption), l.left, l.top,
                                   l.letterFocuses ? l.field : nullptr);
        // Kept for FitFont, which measures each label again for every font size it tries.
        labelRows_.append({this->*l.label, l.field});
    }
    lblSlowColor->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void TfrmOptions::FitFont()
{
    // The designed font "MS Sans Serif" is not on this desktop. The UI font at the designed
    // pixel height, a step smaller where a label would run into its field.
    QFont font = QApplication::font();
    // Tries 10, 9 and 8 pixels and stops at the first size where all labels fit. If none does, 8
    // stays in force.
    for (int pixels = 10; pixels >= 8; --pixels) {
        font.setPixelSize(pixels);
        // Setting the dialog's font passes it on to the child widgets, so the labels can be
        // measured with it at once.
        setFont(font);
        bool fits = true;
        for (const auto& [label, field] : labelRows_) {
            // Done for each label even after one has failed, so that no label keeps a width
            // measured in an earlier font.
            label->adjustSize();
            // Label and field share a page, so their coordinates compare directly. right() is the
            // last pixel inside the label: for a field at 96 it may be 94 at most, which leaves
            // column 95 free. A label at 7 may then be 88 wide.
            fits = fits && label->geometry().right() < field->x() - 1;
        }
        if (fits)
            break;
    }
}

void TfrmOptions::SetTabOrder()
{
    // Without this chain Tab would follow the order of creation, where the font list, for one,
    // comes before the font size instead of last on its page. The pointers are copied here, so all
    // these controls must already exist.
    const QList<QWidget*> order{PageControl1,
                                // General
                                seBufferSize, cbxResolveHost, cbFontSize, cbForeColor, cbBackColor, cbxFont,
                                // Ping
                                sePackets, sePacketInterval, seReceiveTimeout, cbAddressFamily,
                                // Monitor
                                cbxEmailAlert, cbxHistory, edAlertAddress, edFromEmail, edEmailSubject, cbxRecoveryMail,
                                seErrorCount, cbErrorColor, seSlowTime, cbSlowColor,
                                // Mail Setup
                                edSMTPServer, edServerPort, cbConnectionSecurity, cbxAuthentication,
                                edUnsername, edPassword, btnTestMail,
                                // the dialog's buttons
                                Button1, Button2};
    // Each call places one control right after the one before it, so the pairs have to be linked
    // from front to back.
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

void TfrmOptions::FormCreate()
{
    // Cleared first, so that a second call does not list the fonts twice.
    cbxFont->clear();
    cbxFont->addItems(InstalledFontFamilies());
    // Picks the sixth family when there are at least six, otherwise none. Fill replaces this pick
    // and the size below with the stored ones.
    cbxFont->setCurrentIndex(cbxFont->count() > 5 ? 5 : -1);
    cbFontSize->setCurrentIndex(2);
}

namespace {

// Each control and the option it edits, by kind; Fill and Read walk the same tables.
const struct {
    // Pointers to members, so that one row serves any dialog and any options value. The receive
    // timeout is not in this table because its option is text; Fill and Read handle it by hand.
    TSpinEdit* TfrmOptions::*control;
    int TOptions::*option;
} kSpins[] = {
    {&TfrmOptions::seBufferSize, &TOptions::BufferSize},
    {&TfrmOptions::sePackets, &TOptions::Packets},
    {&TfrmOptions::sePacketInterval, &TOptions::PacketInterval},
    {&TfrmOptions::seErrorCount, &TOptions::ErrorCount},
    {&TfrmOptions::seSlowTime, &TOptions::SlowTime},
};
const struct {
    // Setting these boxes from the program does not emit clicked, so rules tied to a click must be
    // run separately.
    QCheckBox* TfrmOptions::*control;
    bool TOptions::*option;
} kFlags[] = {
    {&TfrmOptions::cbxResolveHost, &TOptions::ResolveHost},
    {&TfrmOptions::cbxEmailAlert, &TOptions::EmailAlert},
    {&TfrmOptions::cbxRecoveryMail, &TOptions::RecoveryMail},
    {&TfrmOptions::cbxHistory, &TOptions::History},
    {&TfrmOptions::cbxAuthentication, &TOptions::Authentication},
};
const struct {
    // These texts are copied both ways as they are, without trimming or checking.
    QLineEdit* TfrmOptions::*control;
    QString TOptions::*option;
} kTexts[] = {
    {&TfrmOptions::edAlertAddress, &TOptions::AlertAddress},
    {&TfrmOptions::edFromEmail, &TOptions::FromEmail},
    {&TfrmOptions::edEmailSubject, &TOptions::EmailSubject},
    {&TfrmOptions::edSMTPServer, &TOptions::SMTPServer},
    {&TfrmOptions::edServerPort, &TOptions::ServerPort},
    {&TfrmOptions::edUnsername, &TOptions::Username},
    {&TfrmOptions::edPassword, &TOptions::Password},
};
// Lists picked by position, the colour boxes among them.
#define KELVARO_PICK(member) [](const TfrmOptions& d) -> QComboBox* { return d.member; }
const struct {
    // A function instead of a member pointer, because a pointer to a TColorBox* member does not
    // convert to one of a QComboBox* member, while the returned pointer itself does.
    QComboBox* (*control)(const TfrmOptions&);
    int TOptions::*option;
} kPicks[] = {
    {KELVARO_PICK(cbFontSize), &TOptions::FontSize},
    {KELVARO_PICK(cbForeColor), &TOptions::ForeColor},
    {KELVARO_PICK(cbBackColor), &TOptions::BackColor},
    {KELVARO_PICK(cbErrorColor), &TOptions::ErrorColor},
    {KELVARO_PICK(cbSlowColor), &TOptions::SlowColor},
    {KELVARO_PICK(cbAddressFamily), &TOptions::AddressFamily},
    {KELVARO_PICK(cbConnectionSecurity), &TOptions::Security},
};
#undef KELVARO_PICK

} // namespace

void TfrmOptions::Fill(const TOptions& options)
{
    // Numbers as they were confirmed: one typed out of range stays so until the field clamps it.
    for (const auto& f : kSpins)
        (this->*f.control)->SetText(QString::number(options.*f.option));
    // Goes in as text, unlike the numbers above, so what was stored is shown unchanged.
    seReceiveTimeout->SetText(options.ReceiveTimeout);
    for (const auto& f : kFlags)
        (this->*f.control)->setChecked(options.*f.option);
    for (const auto& f : kTexts)
        (this->*f.control)->setText(options.*f.option);
    for (const auto& f : kPicks) {
        QComboBox* box = f.control(*this);
        const int position = options.*f.option;
        // A position outside the list selects nothing: with three entries, 0 to 2 are picked,
        // while 3 or -1 gives -1. Read then reports -1 for that option.
        box->setCurrentIndex(position >= 0 && position < box->count() ? position : -1);
    }
    // The whole name is compared, ignoring case. An empty name or a font that is not in the list
    // leaves no pick, and Read then gives an empty name.
    cbxFont->setCurrentIndex(options.Font.isEmpty() ? -1
                                                    : cbxFont->findText(options.Font, Qt::MatchFixedString));
    // Must follow the flags, since it takes the enabled state from the box that was just set.
    cbxAuthenticationClick();
}

TOptions TfrmOptions::Read() const
{
    // Starts from defaults, not from the stored value. An option that is neither in a table nor
    // copied by hand here would fall back to its default on each OK, so a new option needs a row
    // or a line in both Fill and Read.
    TOptions options;
    for (const auto& f : kSpins)
        options.*f.option = (this->*f.control)->Value();
    // The text as it stands, not the field's number.
    options.ReceiveTimeout = seReceiveTimeout->Text();
    for (const auto& f : kFlags)
        options.*f.option = (this->*f.control)->isChecked();
    for (const auto& f : kTexts)
        options.*f.option = (this->*f.control)->text();
    // A list without a selection gives -1.
    for (const auto& f : kPicks)
        options.*f.option = f.control(*this)->currentIndex();
    options.Font = cbxFont->currentIndex() >= 0 ? cbxFont->currentText() : QString();
    return options;
}

bool TfrmOptions::Execute(TOptionsStore& store)
{
    // Filled on every run, so edits left in the controls by a cancelled run do not come back.
    Fill(store.Value());
    if (exec() != QDialog::Accepted)
        return false;
    // The controls outlive the modal loop, so they can still be read after the dialog has closed.
    store.Apply(Read());
    return true;
}

void TfrmOptions::cbxAuthenticationClick()
{
    // Only the enabled state changes. The two fields keep their text when the box is unticked, and
    // Read still returns it.
    const bool login = cbxAuthentication->isChecked();
    edUnsername->setEnabled(login);
    edPassword->setEnabled(login);
}

void TfrmOptions::btnTestMailClick()
{
    // Start takes the options from the controls through Read and returns without waiting for the
    // server. A click during a running test has no effect.
    mailTest_->Start();
}

void TfrmOptions::done(int result)
{
    // Cancelled before the close, so the answer still to come only enables the button again and
    // shows no box. Without a test under way this does nothing.
    mailTest_->Cancel();
    QDialog::done(result);
}

int TfrmOptions::CurrentHelpTopic() const
{
    // Reads the topic that CreateControls gave to the page in front.
    return HelpTopicOf(PageControl1->currentWidget());
}

void TfrmOptions::keyPressEvent(QKeyEvent* event)
{
    // Only F1 without modifiers is taken. Other keys go on to QDialog, which handles Esc and
    // Enter.
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        // A control with a page of its own opens that page; any other its tab's.
        const int own = HelpTopicOf(focusWidget());
        // A topic of 0 stands for none, which sends the request to the page's topic.
        const int topic = own != 0 ? own : CurrentHelpTopic();
        Guarded([this, topic] { ShowHelp(topic, this); });
        // Accepting the event keeps it from travelling on to the parent widget.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TfrmOptions::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Centred on the screen, not over the main window.
    QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    // Without a screen the dialog stays where it was placed.
    if (screen) {
        // The available area leaves out panels and task bars, so the centre is that of the usable
        // part.
        const QRect area = screen->availableGeometry();
        const QSize outer = frameGeometry().size().expandedTo(size());
        // move() places the frame's corner, so half the outer size is taken off. In an area of
        // 1920 by 1040 at the origin the centre is (959, 519); an outer size of 357 by 276 gives
        // the corner (781, 381).
        move(area.center() - QPoint(outer.width() / 2, outer.height() / 2));
    }
}

} // namespace kelvaro
