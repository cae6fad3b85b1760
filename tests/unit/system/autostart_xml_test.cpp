// The autostart task file: its text and its bytes.
#include <gtest/gtest.h>

#include "system/autostart.h"

using namespace nolvara;

namespace {

// The expected bytes are spelt out here rather than produced by the encoder under test.
QByteArray utf16leWithBom(const char* ascii) {
    QByteArray bytes("\xFF\xFE", 2);
    for (const char* c = ascii; *c != '\0'; ++c) {
        bytes.append(*c);
        bytes.append('\0');
    }
    return bytes;
}

TEST(AutostartTaskFile, ExactTextAndBytes) {
    const char* minimized =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
        "  <RegistrationInfo><Description>Nolvara VPN</Description></RegistrationInfo>\n"
        "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>OFFICE\\ann</UserId>"
        "</LogonTrigger></Triggers>\n"
        "  <Principals><Principal id=\"Author\"><UserId>OFFICE\\ann</UserId>"
        "<LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel>"
        "</Principal></Principals>\n"
        "  <Settings>\n"
        "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
        "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
        "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
        "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
        "    <Priority>5</Priority>\n"
        "  </Settings>\n"
        "  <Actions Context=\"Author\"><Exec><Command>C:\\Program Files\\Nolvara VPN\\nolvara.exe"
        "</Command><Arguments>--hidden</Arguments></Exec></Actions>\n"
        "</Task>\n";
    const QString user = QStringLiteral("OFFICE\\ann");
    const QString command = QStringLiteral("C:\\Program Files\\Nolvara VPN\\nolvara.exe");
    const QString text = autostartTaskXml(user, command, true);
    EXPECT_EQ(text.toStdString(), std::string(minimized));
    EXPECT_EQ(autostartTaskBytes(text), utf16leWithBom(minimized));

    // Without "minimized" the Arguments element is left out and nothing else changes.
    QString shown = QString::fromLatin1(minimized);
    shown.remove(QStringLiteral("<Arguments>--hidden</Arguments>"));
    EXPECT_EQ(autostartTaskXml(user, command, false), shown);
}

TEST(AutostartTaskFile, EscapesUserAndCommandButNotQuotes) {
    const QString text = autostartTaskXml(QStringLiteral("R&D\\<ann> \"o'k\""),
                                          QStringLiteral("D:\\A&B <x>\\nolvara.exe"), false);
    EXPECT_EQ(text.count(QStringLiteral("<UserId>R&amp;D\\&lt;ann&gt; \"o'k\"</UserId>")), 2);
    EXPECT_TRUE(
        text.contains(QStringLiteral("<Command>D:\\A&amp;B &lt;x&gt;\\nolvara.exe</Command>")));
    // Already-escaped text is escaped again: "&" first, so "&lt;" is not produced twice over.
    EXPECT_TRUE(autostartTaskXml(QStringLiteral("&lt;"), QString(), false)
                    .contains(QStringLiteral("<UserId>&amp;lt;</UserId>")));
}

TEST(AutostartTaskFile, NonAsciiNamesAreWholeUtf16CodeUnits) {
    const QString text =
        autostartTaskXml(QStringLiteral("ДОМ\\Анна"), QStringLiteral("C:\\😀.exe"), false);
    const QByteArray bytes = autostartTaskBytes(text);
    ASSERT_EQ(bytes.size(), 2 + text.size() * 2);
    // "А" is U+0410: low byte first.
    const qsizetype at = text.indexOf(QStringLiteral("Анна"));
    EXPECT_EQ(bytes.mid(2 + at * 2, 2), QByteArray("\x10\x04", 2));
    // A character outside the basic plane is its surrogate pair, each unit low byte first.
    const qsizetype smile = text.indexOf(QStringLiteral("😀"));
    EXPECT_EQ(bytes.mid(2 + smile * 2, 4), QByteArray("\x3D\xD8\x00\xDE", 4));
}

}  // namespace
