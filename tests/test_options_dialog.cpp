// The options dialog: its tabs, fields, labels, Tab order, help keys and buttons.
#include "settings/TfrmOptions.h"

#include "platform/widgets/Help.h"

#include "TestSupport.h"
#include "tests/smtp/SmtpServer.h"
#include "tests/smtp/TestPki.h"

#include <QApplication>
#include <QFontDatabase>
#include <QJsonArray>
#include <QScreen>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>
#include <optional>

using namespace kelvaro;

namespace {

// A shown, active dialog (open(), not exec(): no nested loop).
class ShownDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        dlg.open();
        dlg.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    }
    void TearDown() override { dlg.hide(); }

    // The control of ours that holds the focus (the focus may sit in a child of it).
    QWidget* FocusedControl(const QList<QWidget*>& controls) const
    {
        for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
            if (controls.contains(w))
                return w;
        }
        return nullptr;
    }
    QList<QWidget*> AllControls() const
    {
        return {dlg.PageControl1,     dlg.seBufferSize,    dlg.cbxResolveHost,
                dlg.cbFontSize,       dlg.cbForeColor,     dlg.cbBackColor,
                dlg.cbxFont,          dlg.sePackets,       dlg.sePacketInterval,
                dlg.seReceiveTimeout, dlg.cbxEmailAlert,   dlg.edAlertAddress,
                dlg.edFromEmail,      dlg.edEmailSubject,  dlg.seErrorCount,
                dlg.cbErrorColor,     dlg.seSlowTime,      dlg.cbSlowColor,
                dlg.edSMTPServer,     dlg.edServerPort,    dlg.cbxAuthentication,
                dlg.edUnsername,      dlg.edPassword,      dlg.Button1,
                dlg.Button2,          dlg.cbxRecoveryMail, dlg.cbConnectionSecurity,
                dlg.btnTestMail,      dlg.cbxHistory,      dlg.cbAddressFamily};
    }

    TfrmOptions dlg;
};

TEST_F(ShownDialog, TabsInOrderEachWithItsHelpTopicOnF1)
{
    QList<int> topics;
    const THelpHandler previous = SetHelpHandler([&](int topic) { topics.append(topic); });
    const struct {
        QWidget* page;
        const char* title;
        int topic;
        QWidget* field; // a field of the tab to press F1 in
    } tabs[] = {
        {dlg.TabSheet3, "General", 201, dlg.seBufferSize},
        {dlg.TabSheet1, "Ping", 204, dlg.sePacketInterval},
        {dlg.TabSheet2, "Monitor", 203, dlg.edAlertAddress},
        {dlg.TabSheet4, "Mail Setup", 202, dlg.edSMTPServer},
    };
    ASSERT_EQ(dlg.PageControl1->count(), 4);
    EXPECT_EQ(dlg.PageControl1->currentIndex(), 0); // "General" the first time
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(tabs[i].title);
        EXPECT_EQ(dlg.PageControl1->widget(i), tabs[i].page);
        EXPECT_EQ(dlg.PageControl1->tabText(i), QString::fromLatin1(tabs[i].title));
        dlg.PageControl1->setCurrentIndex(i);
        topics.clear();
        tabs[i].field->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
        dlg.PageControl1->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
        EXPECT_EQ(topics, QList<int>({tabs[i].topic, tabs[i].topic}));
    }
    SetHelpHandler(previous);
}

// F1 on a control with a page of its own opens that page; on any other, its tab's.
TEST_F(ShownDialog, F1OnAControlWithItsOwnPageOpensThatPage)
{
    test::THelpRecorder help;
    const struct {
        QWidget* page;
        QWidget* control;
        const char* title;
    } cases[] = {
        {dlg.TabSheet1, dlg.cbAddressFamily, "IPv6 and the address family"},
        {dlg.TabSheet1, dlg.seReceiveTimeout, "Options: Ping"},
        {dlg.TabSheet2, dlg.cbxHistory, "History"},
        {dlg.TabSheet2, dlg.cbxRecoveryMail, "The recovery mail"},
        {dlg.TabSheet2, dlg.cbxEmailAlert, "Options: Monitor"},
        {dlg.TabSheet4, dlg.btnTestMail, "The test mail"},
        {dlg.TabSheet4, dlg.edPassword, "Security"},
        {dlg.TabSheet4, dlg.cbConnectionSecurity, "Options: Mail Setup"},
        {dlg.TabSheet4, dlg.Button1, "Options: Mail Setup"},
    };
    QStringList expected;
    for (const auto& c : cases) {
        dlg.PageControl1->setCurrentWidget(c.page);
        c.control->setFocus();
        ASSERT_EQ(FocusedControl(AllControls()), c.control) << c.title;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
        expected.append(QString::fromLatin1(c.title));
    }
    EXPECT_EQ(help.titles, expected);
}

// As the Options command runs it: modally, in a loop of its own, which the test ends.
TEST(OptionsDialog, HelpAskedForInTheRunningDialogCanBeClickedWhileItIsOpen)
{
    const struct {
        const char* what;
        bool openBefore;
    } cases[] = {{"help opened from the dialog", false}, {"help already open from the main window", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget mainWindow;
        mainWindow.show();
        if (c.openBefore)
            ShowHelp(100, &mainWindow);
        TfrmOptions dlg;
        QString shown, afterClick;
        bool ran = false;
        QTimer::singleShot(0, &dlg, [&] {
            ran = true;
            dlg.PageControl1->setCurrentIndex(1); // Ping: topic 204
            QTest::keyClick(dlg.sePackets, Qt::Key_F1);
            auto* help = qobject_cast<QTextBrowser*>(HelpWindow());
            if (help && QTest::qWaitForWindowExposed(help)) {
                shown = help->source().toString();
                // The page's "Contents" link, clicked through the window system as a user's
                // click arrives, so that a window blocked by the dialog would not get it.
                QTextCursor link = help->document()->find(QStringLiteral("Contents"));
                link.setPosition(link.selectionStart() + 2);
                const QPoint at = help->viewport()->mapTo(help, help->cursorRect(link).center());
                QTest::mouseClick(help->windowHandle(), Qt::LeftButton, {}, at);
                afterClick = help->source().toString();
            }
            dlg.reject();
        });
        QTimer::singleShot(30000, &dlg, &QDialog::reject); // never hang
        dlg.exec();
        EXPECT_TRUE(ran);
        EXPECT_EQ(shown, QStringLiteral("qrc:/help/204.html"));
        EXPECT_EQ(afterClick, QStringLiteral("qrc:/help/100.html"));
        CloseHelp();
    }
}

TEST(OptionsDialog, FieldsHaveTheirRangesStepsInitialValuesAndHints)
{
    TfrmOptions dlg;
    const struct {
        TSpinEdit* field;
        int min, max, step, initial;
        const char* hint;
    } spins[] = {
        {dlg.seBufferSize, 1, 1600, 100, 100, "Number of lines to retain in monitor window."},
        {dlg.sePackets, 1, 100, 1, 4, "Number of packets to send when pinging an address."},
        {dlg.sePacketInterval, 1, 3600, 1, 3,
         "Number of seconds between each packet when pinging or monitoring an address."},
        {dlg.seReceiveTimeout, 100, 25000, 100, 5000, ""},
        {dlg.seErrorCount, 1, 50, 1, 25, "Number of consecutive errors to trigger Email alert."},
        {dlg.seSlowTime, 1, 32768, 10, 10, "Tim in Ms that is considered slow."},
    };
    for (const auto& s : spins) {
        SCOPED_TRACE(s.field->toolTip().toStdString());
        EXPECT_EQ(s.field->MinValue(), s.min);
        EXPECT_EQ(s.field->MaxValue(), s.max);
        EXPECT_EQ(s.field->Increment(), s.step);
        EXPECT_EQ(s.field->Value(), s.initial);
        EXPECT_EQ(s.field->toolTip(), QString::fromLatin1(s.hint));
    }
    const struct {
        TColorBox* box;
        int initial;
        const char* hint;
    } colours[] = {
        {dlg.cbForeColor, 15, "Display window text color."},
        {dlg.cbBackColor, 0, "Display window background color."},
        {dlg.cbErrorColor, 9, "Display font color for Error packets."},
        {dlg.cbSlowColor, 11, "Display font color for Slow packets."},
    };
    for (const auto& c : colours) {
        EXPECT_EQ(c.box->ItemIndex(), c.initial) << c.hint;
        EXPECT_EQ(c.box->toolTip(), QString::fromLatin1(c.hint));
    }
    const struct {
        QCheckBox* box;
        const char* caption;
        bool initial;
        const char* hint;
    } flags[] = {
        {dlg.cbxResolveHost, "&Resolve Address", true, "Resolve IP address to name when processing."},
        {dlg.cbxEmailAlert, "&Email Alert", false, "Enable Email alert."},
        {dlg.cbxAuthentication, "Server &Authentication", false,
         "Check if SMTP server requires authentication."},
    };
    for (const auto& f : flags) {
        EXPECT_EQ(f.box->text(), QString::fromLatin1(f.caption));
        EXPECT_EQ(f.box->isChecked(), f.initial) << f.caption;
        EXPECT_EQ(f.box->toolTip(), QString::fromLatin1(f.hint));
    }
    const struct {
        QLineEdit* edit;
        const char* hint;
    } edits[] = {
        {dlg.edAlertAddress, "Email address to send alert message to."},
        {dlg.edFromEmail, ""},
        {dlg.edEmailSubject, ""},
        {dlg.edSMTPServer, "SMTP Server address for Email alert."},
        {dlg.edServerPort, "SMTP Server port for Email alert."},
        {dlg.edUnsername, "SMTP server username."},
        {dlg.edPassword, "SMTP server password."},
    };
    for (const auto& e : edits) {
        EXPECT_TRUE(e.edit->text().isEmpty());
        EXPECT_EQ(e.edit->toolTip(), QString::fromLatin1(e.hint));
    }
    EXPECT_EQ(dlg.cbxFont->toolTip(), QStringLiteral("Display Font"));
    EXPECT_EQ(dlg.cbFontSize->toolTip(), QStringLiteral("Display Font Size"));
    // The designed state: box not ticked, both login fields enabled.
    EXPECT_TRUE(dlg.edUnsername->isEnabled());
    EXPECT_TRUE(dlg.edPassword->isEnabled());
}

TEST(OptionsDialog, FormCreateFillsSortedFontsAndPicksTheDesignedEntries)
{
    TfrmOptions dlg;
    QStringList fonts;
    for (int i = 0; i < dlg.cbxFont->count(); ++i)
        fonts.append(dlg.cbxFont->itemText(i));
    ASSERT_FALSE(fonts.isEmpty());
    EXPECT_EQ(fonts.removeDuplicates(), 0);
    for (int i = 1; i < fonts.size(); ++i)
        EXPECT_LE(QString::compare(fonts[i - 1], fonts[i], Qt::CaseInsensitive), 0) << fonts[i].toStdString();
    for (const QString& family : QFontDatabase::families()) {
        if (!QFontDatabase::isPrivateFamily(family)) {
            EXPECT_TRUE(fonts.contains(family)) << family.toStdString();
        }
    }
    EXPECT_FALSE(dlg.cbxFont->isEditable());
    EXPECT_EQ(dlg.cbxFont->currentIndex(), fonts.size() > 5 ? 5 : -1);

    QStringList sizes;
    for (int i = 0; i < dlg.cbFontSize->count(); ++i)
        sizes.append(dlg.cbFontSize->itemText(i));
    EXPECT_EQ(sizes, QStringList({"8", "9", "10", "11", "12", "14", "16", "18", "20", "22", "24", "26", "28",
                                  "36", "48", "72"}));
    EXPECT_FALSE(dlg.cbFontSize->isEditable());
    EXPECT_EQ(dlg.cbFontSize->currentText(), QStringLiteral("10"));
}

TEST_F(ShownDialog, LabelsShowTheirCaptionsAndTheirLetterFocusesTheField)
{
    const struct {
        QLabel* label;
        const char* caption; // as shown, without the '&'
        int tab;
        Qt::Key letter;
        QWidget* focuses; // nullptr: the letter does nothing
    } labels[] = {
        {dlg.lblBuffer, "Buffer Size", 0, Qt::Key_B, dlg.seBufferSize},
        {dlg.lblFont, "Font", 0, Qt::Key_F, nullptr},
        {dlg.lblForeColor, "Fore Color", 0, Qt::Key_C, nullptr},
        {dlg.lblBackColor, "Back Color", 0, Qt::Key_B, nullptr},
        {dlg.lblPackets, "Packets", 1, Qt::Key_P, dlg.sePackets},
        {dlg.lblPacketInterval, "Packet Interval", 1, Qt::Key_I, dlg.sePacketInterval},
        {dlg.Label3, "Receive Timeout", 1, Qt::Key_T, dlg.seReceiveTimeout},
        {dlg.lblAddressFamily, "Address family", 1, Qt::Key_F, dlg.cbAddressFamily},
        {dlg.lblAlertAddress, "Alert To Email:", 2, Qt::Key_T, dlg.edAlertAddress},
        {dlg.Label1, "Alert From Email:", 2, Qt::Key_F, dlg.edFromEmail},
        {dlg.Label2, "Alert Subject:", 2, Qt::Key_A, dlg.edEmailSubject},
        {dlg.lblErrorCount, "Error Count:", 2, Qt::Key_C, dlg.seErrorCount},
        {dlg.lblErrorColor, "Error Color:", 2, Qt::Key_E, nullptr},
        {dlg.lblSlowTime, "Slow Time:", 2, Qt::Key_S, dlg.seSlowTime},
        {dlg.lblSlowColor, "Slow Color:", 2, Qt::Key_C, nullptr},
        {dlg.lblSMTP, "SMTP Server", 3, Qt::Key_S, dlg.edSMTPServer},
        {dlg.lblPort, "Port", 3, Qt::Key_P, dlg.edServerPort},
        {dlg.lblUsername, "Username", 3, Qt::Key_U, dlg.edUnsername},
        {dlg.lblPassword, "Password", 3, Qt::Key_P, dlg.edPassword},
        {dlg.lblConnectionSecurity, "Security", 3, Qt::Key_Y, dlg.cbConnectionSecurity},
    };
    const QList<QWidget*> controls = AllControls();
    for (const auto& l : labels) {
        SCOPED_TRACE(l.caption);
        QTextDocument shown;
        shown.setHtml(l.label->text());
        QString plain = l.label->textFormat() == Qt::RichText ? shown.toPlainText() : l.label->text();
        EXPECT_EQ(plain.remove(QLatin1Char('&')), QString::fromLatin1(l.caption));
        EXPECT_EQ(l.label->buddy(), l.focuses);
        if (!l.focuses)
            continue;
        dlg.PageControl1->setCurrentIndex(l.tab);
        dlg.Button2->setFocus();
        // Letters used twice on a tab (P on "Mail Setup") take turns, as on the original.
        for (int press = 0; press < 2 && FocusedControl(controls) != l.focuses; ++press)
            QTest::keyClick(&dlg, l.letter, Qt::AltModifier);
        EXPECT_EQ(FocusedControl(controls), l.focuses);
    }
}

TEST_F(ShownDialog, TabKeyFollowsTheDesignedOrder)
{
    const QList<QWidget*> controls = AllControls();
    const QList<QList<QWidget*>> orders{
        {dlg.seBufferSize, dlg.cbxResolveHost, dlg.cbFontSize, dlg.cbForeColor, dlg.cbBackColor, dlg.cbxFont},
        {dlg.sePackets, dlg.sePacketInterval, dlg.seReceiveTimeout, dlg.cbAddressFamily},
        {dlg.cbxEmailAlert, dlg.cbxHistory, dlg.edAlertAddress, dlg.edFromEmail, dlg.edEmailSubject, dlg.cbxRecoveryMail,
         dlg.seErrorCount, dlg.cbErrorColor, dlg.seSlowTime, dlg.cbSlowColor},
        {dlg.edSMTPServer, dlg.edServerPort, dlg.cbConnectionSecurity, dlg.cbxAuthentication, dlg.edUnsername,
         dlg.edPassword, dlg.btnTestMail},
    };
    for (int tab = 0; tab < 4; ++tab) {
        SCOPED_TRACE(tab);
        dlg.PageControl1->setCurrentIndex(tab);
        dlg.PageControl1->setFocus();
        QList<QWidget*> expected = orders[tab];
        expected << dlg.Button1 << dlg.Button2 << dlg.PageControl1;
        QList<QWidget*> seen;
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen.append(FocusedControl(controls));
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(ShownDialog, TypingLimitBindsTheUserNotTheLoad)
{
    const struct {
        QLineEdit* edit;
        int limit; // 0: none
    } edits[] = {{dlg.edAlertAddress, 80}, {dlg.edSMTPServer, 80}, {dlg.edUnsername, 20},
                 {dlg.edPassword, 20},     {dlg.edFromEmail, 0},   {dlg.edEmailSubject, 0},
                 {dlg.edServerPort, 0}};
    for (const auto& e : edits) {
        SCOPED_TRACE(e.edit->toolTip().toStdString());
        dlg.PageControl1->setCurrentWidget(e.edit->parentWidget());
        e.edit->setEnabled(true);
        e.edit->setFocus();
        e.edit->clear();
        QTest::keyClicks(e.edit, QString(120, QLatin1Char('x')));
        EXPECT_EQ(e.edit->text().size(), e.limit ? e.limit : 120);

        // A longer text set by the program stays whole; the user can shorten it, not lengthen it.
        const QString loaded(100, QLatin1Char('y'));
        e.edit->setText(loaded);
        QTest::keyClick(e.edit, Qt::Key_End);
        QTest::keyClicks(e.edit, QStringLiteral("zz"));
        EXPECT_EQ(e.edit->text(), e.limit ? loaded : loaded + QStringLiteral("zz"));
        QTest::keyClick(e.edit, Qt::Key_Backspace);
        EXPECT_EQ(e.edit->text().size(), e.limit ? 99 : 101);
        e.edit->clear();
    }
}

TEST(OptionsDialog, PasswordShowsOnlyStars)
{
    TfrmOptions dlg;
    dlg.edPassword->setText(QStringLiteral("s3cret"));
    EXPECT_EQ(dlg.edPassword->echoMode(), QLineEdit::Password);
    dlg.ensurePolished();
    dlg.edPassword->ensurePolished();
    EXPECT_EQ(dlg.edPassword->displayText(), QStringLiteral("******"));
}

TEST_F(ShownDialog, AuthenticationRuleFollowsTheBoxAndKeepsTheTexts)
{
    dlg.PageControl1->setCurrentWidget(dlg.TabSheet4);
    dlg.edUnsername->setText(QStringLiteral("user"));
    dlg.edPassword->setText(QStringLiteral("pw"));
    const QPoint indicator(6, dlg.cbxAuthentication->height() / 2);
    // Setting the box alone changes nothing; the rule runs on a click or when called.
    dlg.cbxAuthentication->setChecked(false);
    EXPECT_TRUE(dlg.edUnsername->isEnabled());
    QTest::mouseClick(dlg.cbxAuthentication, Qt::LeftButton, {}, indicator); // ticks
    EXPECT_TRUE(dlg.cbxAuthentication->isChecked());
    EXPECT_TRUE(dlg.edUnsername->isEnabled());
    EXPECT_TRUE(dlg.edPassword->isEnabled());
    QTest::mouseClick(dlg.cbxAuthentication, Qt::LeftButton, {}, indicator); // clears
    EXPECT_FALSE(dlg.edUnsername->isEnabled());
    EXPECT_FALSE(dlg.edPassword->isEnabled());
    EXPECT_EQ(dlg.edUnsername->text(), QStringLiteral("user"));
    EXPECT_EQ(dlg.edPassword->text(), QStringLiteral("pw"));
    dlg.cbxAuthentication->setChecked(true);
    dlg.cbxAuthenticationClick();
    EXPECT_TRUE(dlg.edUnsername->isEnabled());
    // The access letter clicks the box, so the rule runs too.
    dlg.Button2->setFocus();
    QTest::keyClick(&dlg, Qt::Key_A, Qt::AltModifier);
    QTest::qWait(200); // the letter's click is animated
    EXPECT_FALSE(dlg.cbxAuthentication->isChecked());
    EXPECT_FALSE(dlg.edPassword->isEnabled());
}

TEST_F(ShownDialog, FixedSizeCentredWithEveryFieldInsideItsTab)
{
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Options"));
    EXPECT_EQ(dlg.size(), QSize(357, 246));
    EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize());
    EXPECT_FALSE(dlg.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    const QRect screen = dlg.screen()->availableGeometry();
    EXPECT_LE((dlg.frameGeometry().center() - screen.center()).manhattanLength(), 40);

    EXPECT_EQ(dlg.PageControl1->geometry(), QRect(7, 7, 346, 202));
    EXPECT_EQ(dlg.Button1->geometry(), QRect(226, 217, 60, 21));
    EXPECT_EQ(dlg.Button2->geometry(), QRect(291, 217, 60, 21));
    EXPECT_EQ(dlg.Button1->text(), QStringLiteral("&Ok"));
    EXPECT_EQ(dlg.Button2->text(), QStringLiteral("&Cancel"));
    EXPECT_TRUE(dlg.Button1->isDefault());

    // Nothing is cut off by the tab's edge, and no label runs into its field in the font used.
    for (int tab = 0; tab < 4; ++tab) {
        dlg.PageControl1->setCurrentIndex(tab);
        QWidget* page = dlg.PageControl1->currentWidget();
        const auto children = page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        for (QWidget* w : children)
            EXPECT_TRUE(page->rect().contains(w->geometry())) << tab << " " << w->metaObject()->className();
        for (QLabel* label : page->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
            for (QWidget* w : children) {
                if (w == label || qobject_cast<QLabel*>(w))
                    continue;
                EXPECT_FALSE(label->geometry().intersects(w->geometry()))
                    << label->text().toStdString() << " overlaps " << w->metaObject()->className();
            }
        }
    }
}

TEST_F(ShownDialog, OkAcceptsCancelAndEscReject)
{
    const struct {
        const char* how;
        std::function<void(TfrmOptions&)> close;
        int result;
    } cases[] = {
        {"Ok button", [](TfrmOptions& d) { QTest::mouseClick(d.Button1, Qt::LeftButton); },
         QDialog::Accepted},
        {"Enter in a field",
         [](TfrmOptions& d) {
             d.PageControl1->setCurrentIndex(1);
             d.sePackets->setFocus();
             QTest::keyClick(d.sePackets, Qt::Key_Return);
         },
         QDialog::Accepted},
        {"Cancel button", [](TfrmOptions& d) { QTest::mouseClick(d.Button2, Qt::LeftButton); },
         QDialog::Rejected},
        {"Esc",
         [](TfrmOptions& d) {
             d.edSMTPServer->setFocus();
             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
         },
         QDialog::Rejected},
        {"close box", [](TfrmOptions& d) { d.close(); }, QDialog::Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        dlg.open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        dlg.setResult(-1);
        c.close(dlg);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), c.result);
    }
}

TEST_F(ShownDialog, ConnectionSecurityAndRecoveryMailStartAsBefore)
{
    EXPECT_EQ(dlg.cbConnectionSecurity->count(), 3);
    QStringList entries;
    for (int i = 0; i < dlg.cbConnectionSecurity->count(); ++i)
        entries.append(dlg.cbConnectionSecurity->itemText(i));
    EXPECT_EQ(entries, (QStringList{"None", "STARTTLS", "TLS"}));
    EXPECT_EQ(dlg.cbConnectionSecurity->currentText(), "None");
    EXPECT_FALSE(dlg.cbConnectionSecurity->isEditable());
    EXPECT_TRUE(dlg.cbxRecoveryMail->isChecked());
    EXPECT_EQ(dlg.cbxRecoveryMail->text(), "Send &recovery mail");
    EXPECT_EQ(dlg.btnTestMail->text(), "Send &test mail");
    // Each shows its whole caption and covers no other control of its tab.
    for (QWidget* w : std::initializer_list<QWidget*>{dlg.cbxRecoveryMail, dlg.btnTestMail,
                                                      dlg.cbConnectionSecurity, dlg.lblConnectionSecurity,
                                                      dlg.cbxHistory, dlg.cbAddressFamily,
                                                      dlg.lblAddressFamily}) {
        SCOPED_TRACE(w->metaObject()->className());
        EXPECT_LE(w->sizeHint().width(), w->width());
        for (QWidget* other : w->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (other != w) {
                EXPECT_FALSE(w->geometry().intersects(other->geometry())) << other->metaObject()->className();
            }
        }
    }
    // The recovery box sits on the Monitor tab and its letter ticks it there.
    dlg.PageControl1->setCurrentWidget(dlg.TabSheet2);
    dlg.Button2->setFocus();
    QTest::keyClick(&dlg, Qt::Key_R, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg.cbxRecoveryMail->isChecked(); }, 5000));
    // History is kept unless the user says otherwise; IPv4 or IPv6 as the system prefers.
    EXPECT_TRUE(dlg.cbxHistory->isChecked());
    EXPECT_EQ(dlg.cbxHistory->text(), "Keep &history");
    EXPECT_EQ(dlg.cbAddressFamily->currentText(), "Automatic");
    EXPECT_EQ(dlg.cbAddressFamily->count(), 3);
}

// The dialog gives back what it was given, however far each option is from
// its initial value: nothing is lost or changed on its way through the controls.
TEST(OptionsDialog, FilledControlsReadBackAsTheSameOptions)
{
    TfrmOptions dlg;
    ASSERT_GT(dlg.cbxFont->count(), 0);
    TOptions o;
    o.BufferSize = 1500;
    o.ResolveHost = false;
    o.Font = dlg.cbxFont->itemText(dlg.cbxFont->count() - 1);
    o.FontSize = 15;
    o.ForeColor = 49;
    o.BackColor = -1;
    o.Packets = 500; // confirmed as typed, before the field clamped it
    o.PacketInterval = 60;
    o.ReceiveTimeout = QStringLiteral("+250");
    o.AddressFamily = 2;
    o.EmailAlert = true;
    o.History = false;
    o.AlertAddress = QString(100, QLatin1Char('a')); // longer than the user may type
    o.FromEmail = QStringLiteral("kelvaro@example.org");
    o.EmailSubject = QStringLiteral("Ausfall ✓");
    o.RecoveryMail = false;
    o.ErrorCount = 7;
    o.ErrorColor = 0;
    o.SlowTime = 32768;
    o.SlowColor = 48;
    o.SMTPServer = QStringLiteral("smtp.example.org");
    o.ServerPort = QStringLiteral("2525");
    o.Security = 2;
    o.Authentication = true;
    o.Username = QStringLiteral("mon");
    o.Password = QStringLiteral("pw!");
    dlg.Fill(o);
    EXPECT_EQ(dlg.Read(), o);
    EXPECT_TRUE(dlg.edPassword->isEnabled());

    o.Font.clear();
    o.Authentication = false;
    o.ReceiveTimeout.clear();
    dlg.Fill(o);
    EXPECT_EQ(dlg.Read(), o);
    EXPECT_EQ(dlg.cbxFont->currentIndex(), -1);
    EXPECT_FALSE(dlg.edPassword->isEnabled());
}

// The test button against real servers on loopback. The mail goes out from a
// worker thread: the dialog stays live meanwhile, and the answer comes in a box.
class TestMailButton : public ShownDialog {
protected:
    void SetUp() override
    {
        ShownDialog::SetUp();
        dlg.PageControl1->setCurrentWidget(dlg.TabSheet4);
        dlg.edSMTPServer->setText(QStringLiteral("127.0.0.1"));
        dlg.edFromEmail->setText(QStringLiteral("monitor@kelvaro.test"));
        dlg.edAlertAddress->setText(QStringLiteral("ops@example.test"));
        dlg.edEmailSubject->setText(QStringLiteral("Kelvaro alert"));
        dlg.cbxAuthentication->setChecked(true);
        dlg.edUnsername->setText(QStringLiteral("monitor"));
        dlg.edPassword->setText(QStringLiteral("s3cret"));
    }

    // Presses the button and waits for the box it brings.
    std::optional<TMessageBoxRequest> Press()
    {
        const qsizetype before = boxes.seen.size();
        QTest::mouseClick(dlg.btnTestMail, Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return boxes.seen.size() > before; }, 120000))
            return std::nullopt;
        return boxes.seen.last();
    }

    test::TTestPki pki;
    test::TBoxRecorder boxes;
};

TEST_F(TestMailButton, SendsWithTheOptionsAsTheyStandAndShowsTheAnswer)
{
    const test::TTestPki::TFiles cert = pki.Server(test::TTestPki::TKind::Good);
    auto server =
        test::TServer::SmtpTls("starttls", cert.cert, cert.key, {"--mechanisms", "LOGIN", "--require-auth"});
    dlg.edServerPort->setText(QString::number(server->Port()));
    dlg.cbConnectionSecurity->setCurrentText(QStringLiteral("STARTTLS"));

    const std::optional<TMessageBoxRequest> box = Press();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->type, TMsgDlgType::mtInformation);
    EXPECT_TRUE(box->text.contains("Its answer: 250 2.0.0 Message accepted")) << box->text.toStdString();
    EXPECT_TRUE(box->text.contains("Connection: STARTTLS (TLSv1.")) << box->text.toStdString();
    EXPECT_TRUE(box->text.contains("logged in as monitor")) << box->text.toStdString();
    EXPECT_EQ(box->parent, &dlg);
    EXPECT_TRUE(dlg.btnTestMail->isEnabled());
    ASSERT_EQ(server->Messages().size(), 1);
    EXPECT_TRUE(server->Messages()[0]["authenticated"].toBool());
    EXPECT_EQ(server->Messages()[0]["rcpt_tos"].toArray().first().toString(), "ops@example.test");

    // Pressed again, with a change made in the meantime: a second mail, to the new address.
    dlg.edAlertAddress->setText(QStringLiteral("night@example.test"));
    ASSERT_TRUE(Press());
    ASSERT_EQ(server->Messages().size(), 2);
    EXPECT_EQ(server->Messages()[1]["rcpt_tos"].toArray().first().toString(), "night@example.test");
}

TEST_F(TestMailButton, BadSettingsShowTheErrorWithoutThePassword)
{
    const test::TTestPki::TFiles otherName = pki.Server(test::TTestPki::TKind::OtherName);
    auto tlsServer =
        test::TServer::SmtpTls("implicit", otherName.cert, otherName.key, {"--mechanisms", "LOGIN"});
    auto loginServer = test::TServer::Smtp({"--mechanisms", "LOGIN", "--require-auth"});
    const struct {
        const char* what;
        QString port;
        const char* security;
        QString password;
        QString error; // the start of the box's text
    } cases[] = {
        {"port not a number", "abc", "None", "s3cret", "'abc' is not a valid integer value"},
        {"certificate for another name", QString::number(tlsServer->Port()), "TLS", "s3cret",
         "The certificate of the SMTP server '127.0.0.1' was not accepted: it was issued for another name"},
        {"wrong password", QString::number(loginServer->Port()), "None", "guess-me-4711",
         "The SMTP server refused the login: 535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dlg.edServerPort->setText(c.port);
        dlg.cbConnectionSecurity->setCurrentText(QString::fromLatin1(c.security));
        dlg.edPassword->setText(c.password);
        const std::optional<TMessageBoxRequest> box = Press();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->type, TMsgDlgType::mtError);
        EXPECT_TRUE(box->text.startsWith(c.error)) << box->text.toStdString();
        EXPECT_FALSE(box->text.contains(c.password)) << box->text.toStdString();
        EXPECT_TRUE(dlg.btnTestMail->isEnabled());
    }
    EXPECT_TRUE(tlsServer->Messages().isEmpty());
    EXPECT_TRUE(loginServer->Messages().isEmpty());
}

TEST_F(TestMailButton, TheDialogStaysLiveWhileTheServerIsSilent)
{
    auto silent = test::TServer::Scripted(QStringLiteral("silent"));
    dlg.edServerPort->setText(QString::number(silent->Port()));
    QTest::mouseClick(dlg.btnTestMail, Qt::LeftButton);
    // The click has returned with the mail still on its way.
    EXPECT_FALSE(dlg.btnTestMail->isEnabled());
    bool timerRan = false;
    QTimer::singleShot(0, &dlg, [&] { timerRan = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return timerRan; }, 5000));
    QTest::keyClicks(dlg.edSMTPServer, QStringLiteral("x"));
    EXPECT_EQ(dlg.edSMTPServer->text(), QStringLiteral("127.0.0.1x"));
    EXPECT_TRUE(boxes.seen.isEmpty());

    silent.reset(); // the server goes away: the wait ends in an error
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.seen.isEmpty(); }, 120000));
    EXPECT_EQ(boxes.seen.last().type, TMsgDlgType::mtError);
    EXPECT_TRUE(dlg.btnTestMail->isEnabled());
}

// Closing the dialog while the server is silent ends the exchange at once:
// the button is back, and no box follows the closed dialog.
TEST_F(TestMailButton, ClosingTheDialogEndsASilentExchangeAtOnce)
{
    auto silent = test::TServer::Scripted(QStringLiteral("silent"));
    dlg.edServerPort->setText(QString::number(silent->Port()));
    QTest::mouseClick(dlg.btnTestMail, Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return silent->Transcript().contains(QStringLiteral("CONNECT")); }, 60000));
    dlg.reject();
    EXPECT_FALSE(dlg.isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.btnTestMail->isEnabled(); }, 120000));
    // A box would come from an event of its own.
    QApplication::processEvents();
    EXPECT_TRUE(boxes.seen.isEmpty());
}

} // namespace
