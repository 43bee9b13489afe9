// What the page sees: the published object's methods, and the texts of the
// page functions the client runs.
#include <gtest/gtest.h>

#include <QMetaMethod>

#include "ptt/page_script.h"
#include "ptt/ptt_server.h"

// Starting at methodOffset leaves out what the base classes declare, so the list holds the class's
// own 41 signatures in declaration order. Each must be public, and only the first is checked to be
// a signal.
TEST(PageInterface, PublishesOneSignalAndFortySlotsInOrder) {
    const QMetaObject& mo = PttServer::staticMetaObject;
    const std::vector<std::string> expected = {
        "sendSpeakStatus()",
        "handleSpeak()",
        "replyHttpFinished(QNetworkReply*)",
        "makePackandSend(std::string,int)",
        "makeBase(std::string)",
        "makeBase()",
        "Heartbeat()",
        "resetSession()",
        "TimerSpeak()",
        "rep_NotifyUserStatus(int)",
        "setUserStatus(int)",
        "getUserGroupIDList()",
        "GroupAction(int,int)",
        "Group_operation(int,int)",
        "setDefaultgroud(int)",
        "getGroupinfo(int)",
        "singalCallAnswer(int)",
        "groupIncomingCallRep(int,int,int)",
        "singalCall(int,int)",
        "groupCall(QString)",
        "CloseGroupCall()",
        "m_select_language(std::string)",
        "m_group_in(int,int)",
        "m_group_out(int,int)",
        "m_record_inone(int,int)",
        "m_temp_group_call(int,QString)",
        "I_InitializeOcx(int,int)",
        "m_CHeckVideoStatus(int)",
        "m_canSpeak(int)",
        "m_record_insome()",
        "m_record_out()",
        "m_hang(int,int)",
        "m_temp_group_close(int)",
        "m_StopPlayWarn()",
        "m_broad_play(QString,QString)",
        "m_broad_play_stop(QString)",
        "m_getOcxDirectory(int,int)",
        "logout()",
        "ui_hangup_state()",
        "m_download_file(QString,QString,QString)",
        "m_open_file_manager()",
    };
    std::vector<std::string> got;
    // methodSignature gives the normalized name with parameter types only, without parameter names
    // or return type, which is the form the expected list uses.
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        const QMetaMethod m = mo.method(i);
        EXPECT_EQ(QMetaMethod::Public, m.access()) << m.methodSignature().toStdString();
        got.push_back(m.methodSignature().toStdString());
    }
    EXPECT_EQ(expected, got);
    EXPECT_EQ(QMetaMethod::Signal, mo.method(mo.methodOffset()).methodType());

    // Looks a method up by its signature and returns the name of its declared return type.
    auto result = [&](const char* sig) {
        return std::string(mo.method(mo.indexOfMethod(sig)).typeName());
    };
    // Pins the QString results, the int and pointer results, and one void result.
    EXPECT_EQ("QString", result("m_group_in(int,int)"));
    EXPECT_EQ("QString", result("m_canSpeak(int)"));
    EXPECT_EQ("QString", result("m_CHeckVideoStatus(int)"));
    EXPECT_EQ("int", result("makePackandSend(std::string,int)"));
    EXPECT_EQ("BaseRequest*", result("makeBase()"));
    EXPECT_EQ("void", result("I_InitializeOcx(int,int)"));
}

// One page text built by a page:: function, and the exact string it must equal.
struct PageTextCase {
    const char* name;
    QString text;
    const char* expected;
};

void PrintTo(const PageTextCase& c, std::ostream* os) { *os << c.name; }

class PageText : public ::testing::TestWithParam<PageTextCase> {};

// The text is built when the table is made; the test only compares it.
TEST_P(PageText, IsFilledInOnePass) { EXPECT_EQ(GetParam().expected, GetParam().text.toStdString()); }

// The own id goes through int32, so 4294967295 prints as -1, while usg keeps a member id unsigned.
// openSos puts a 0 first and prints large unsigned values and a negative int as they are. Text
// inserted as a group name is not filled in again, so "%2 and %1" stays as written. Inside the
// single quotes, quotes, backslashes, the newline and U+2028 come out escaped.
INSTANTIATE_TEST_SUITE_P(
    Table, PageText,
    ::testing::Values(
        PageTextCase{"MarkerZero", page::uschatStaus(1001, 1, 1), "uschatStaus(1001,1,1)"},
        PageTextCase{"OwnIdSigned", page::uschatStaus(static_cast<int32_t>(4294967295u), 1, 0),
                     "uschatStaus(-1,1,0)"},
        PageTextCase{"MemberIdUnsigned",
                     page::usingroupStaus(page::usg(4294967295u), 3, page::usg(1)),
                     "usingroupStaus(4294967295,3,1)"},
        PageTextCase{"SosMixed", page::openSos(3000000000u, 2147483648u, -5, 113),
                     "Open_SOS(0,3000000000,2147483648,-5,113)"},
        PageTextCase{"SosCall", page::sosCall(4294967295u), "sosCall(4294967295)"},
        PageTextCase{"Client2PC", page::client2PC(1003), "client2PC(1003)"},
        PageTextCase{"DownloadDone", page::downloadDone("1"), "js_download_file_done(1)"},
        PageTextCase{"GroupPlain", page::againGroup("Team 7", 7), "againGroup('Team 7',7)"},
        PageTextCase{"GroupMarkersStayText", page::againGroup("%2 and %1", -3),
                     "againGroup('%2 and %1',-3)"},
        PageTextCase{"GroupQuotesEscaped", page::againGroup("it's \\ \"x\"\n", 1),
                     "againGroup('it\\'s \\\\ \\\"x\\\"\\n',1)"},
        PageTextCase{"GroupLineSeparator", page::againGroup(QString(QChar(0x2028)), 1),
                     "againGroup('\\u2028',1)"}),
    [](const auto& info) { return info.param.name; });
