#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/net_address.h"
#include "ptt/awaited_replies.h"
#include "ptt/page_script.h"
#include "ptt/sender_log.h"
#include "ptt/voice_link.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

class BroadcastDownload;
class QMediaPlayer;
class QMediaPlaylist;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class QEvent;
class EventLoop;
struct IoWatcher;
struct LambdaTimer;
class TaskThread;
class UdpSocket;
class RecordingDownloads;

namespace google::protobuf {
class Message;
}
namespace ptt {
class BaseRequest;
}
using ptt::BaseRequest;

// Id of the signed-in user, read by the voice engine's threads too.
extern std::atomic<uint32_t> g_ownUin;

// The signalling client: session, groups, calls and talk control, published
// to the page as "webobj". Created once by the main window, never deleted.
class PttServer : public QObject, public sigslot::has_slots<sigslot::single_threaded> {
    Q_OBJECT

public:
    // The signalling server's dotted address; voice may be null (no voice
    // engine attached: sessions are never raised).
    explicit PttServer(const QString& serverAddress, VoiceLink* voice = nullptr,
                       QObject* parent = nullptr);
    ~PttServer() override;

    // Where page functions run (on the GUI thread); without one they are
    // only logged.
    void setPageRunner(PageScriptRunner runner);

    // The UDP port the signalling socket is bound to.
    uint16_t localPort() const;

    // How long a recording download may go without a byte (tests only).
    void setDownloadStallLimitForTest(long ms);

    // Shifts the clock the session's inactivity check reads (tests only).
    void shiftClockForTest(int64_t ms) { clockShiftMs_ += ms; }

    // Hands one datagram to the dispatcher as if the signalling server had
    // sent it (fuzzing only; nothing else may dispatch meanwhile).
    void dispatchForTest(const char* data, size_t len) { handlePacket(data, len); }

    // Points where a test may hold the thread that reaches them (tests
    // only): a sign-out once the login has ended, before what follows it;
    // a request of a login's own work before it goes out (detail: its
    // command), and once it found its login lasting, just before it is sent
    // (loginGate_ held; detail: its command); a datagram from the server
    // once the login it is handled under is known to last, before its
    // handler (detail: its command); a hang-up once it has ended its login's
    // call, before it tells the page and returns to the group (detail: 1
    // from the dispatcher, else 0).
    enum class Seam { kLoginEnded, kLoginRequest, kLoginRequestSend, kDispatch, kHangUp };
    void setSeamForTest(std::function<void(Seam where, int detail)> seam);
    // Queues a task on "api_thread" (tests only).
    void postToApiThreadForTest(std::function<void()> task);

    // Written by the voice engine under stateLock, then sendSpeakStatus is
    // emitted without it.
    void setSpeaker(int speakerId, int speakState);
    // The speak state alone (playout stopped), the same way.
    void setSpeakState(int speakState);

    // A snapshot of the call state, for the page bridge and tests.
    struct CallState {
        bool inCall;
        int sessionType;
        int peerUin;
        int callGroupId;
        uint32_t callMediaIp;
        uint32_t callMediaPort;
        int currentGroupId;
        QString groupName;
        std::string sessionKey;
        bool joinConfirmed;
        bool hasSession;
        bool signedIn;
        uint32_t groupMediaIp;
        uint32_t groupMediaPort;
    };
    CallState callState() const;
    bool alarmPlaying() const;
    // The interval of the running speak timer in ms, 0 when it does not run
    // (GUI thread).
    int speakTimerInterval() const;
    // The SOS alarm's player with its playlist (GUI thread).
    const QMediaPlayer* alarm() const { return alarmPlayer; }

Q_SIGNALS:
    void sendSpeakStatus();

public Q_SLOTS:
    void handleSpeak();
    void replyHttpFinished(QNetworkReply* reply);
    int makePackandSend(std::string buff, int groupActionCmd);
    BaseRequest* makeBase(std::string session_Key);
    BaseRequest* makeBase();
    void Heartbeat();
    void resetSession();
    void TimerSpeak();
    void rep_NotifyUserStatus(int seq);
    void setUserStatus(int statusNum);
    void getUserGroupIDList();
    void GroupAction(int cmd, int groupid);
    void Group_operation(int groupActionCmd, int groupId);
    void setDefaultgroud(int groupId);
    void getGroupinfo(int groupId);
    void singalCallAnswer(int action);
    void groupIncomingCallRep(int gid, int uin, int action);
    void singalCall(int myUin, int callUin);
    void groupCall(QString callers);
    void CloseGroupCall();
    void m_select_language(std::string language);
    QString m_group_in(int uin, int groupid);
    void m_group_out(int uin, int groupid);
    void m_record_inone(int myUin, int callUin);
    void m_temp_group_call(int uin, QString ids);
    void I_InitializeOcx(int uin, int groupid);
    QString m_CHeckVideoStatus(int a);
    QString m_canSpeak(int a);
    void m_record_insome();
    void m_record_out();
    void m_hang(int a, int b);
    void m_temp_group_close(int uin);
    void m_StopPlayWarn();
    void m_broad_play(QString url, QString type);
    void m_broad_play_stop(QString str);
    void m_getOcxDirectory(int uin, int type);
    void logout();
    void ui_hangup_state();
    void m_download_file(QString silk_url_list, QString save_name_list, QString group_name);
    void m_open_file_manager();

protected:
    void customEvent(QEvent* event) override;

private:
    // Network thread.
    void initNetwork();
    void netThreadMain();
    static void ptt_pipe_iocb(EventLoop* loop, IoWatcher* watcher, int fd, int events,
                              void* data);
    void onRecv(UdpSocket* socket, const char* data, uint64_t len, const NetAddress& from);
    void handlePacket(const char* data, size_t len);

    // Dispatcher handlers (network thread).
    void onPingRep(uint64_t login, const std::string& body);
    void onUserActionRep(uint64_t login, const std::string& body);
    void onMemberStatusPush(const std::string& body);
    void onGroupInfoRep(uint64_t login, const std::string& body);
    void onCallUserRep(uint64_t login, const std::string& body);
    void onUserCalledPush(uint64_t login, const std::string& body);
    void onUserStatusPush(uint64_t login, const std::string& body);
    void onCallGroupUserRep(uint64_t login, const std::string& body);
    void onUserCalledGroupPush(uint64_t login, const std::string& body);
    void onCalledGroupUserActionRep(uint64_t login, const std::string& body);
    void onGroupUserStatusPush(uint64_t login, const std::string& body);
    void onSosPush(uint64_t login, const std::string& body);

    // Session. A login is numbered: every sign-in and every sign-out starts
    // a new number, and work that began under one number (a group entry, a
    // call, a return to the group, a page call about them) does nothing once
    // it no longer stands.
    uint64_t currentLogin() const;
    // Whether login is the current one and signed in.
    bool loginLasts(uint64_t login) const;
    // The same with stateLock held, in one step with what it guards.
    bool loginLastsLocked(uint64_t login) const;
    // Makes change (of the shared fields; it runs under stateLock) while
    // login lasts, in one step with the test; false, with a log line naming
    // what was ignored, when it has ended.
    bool changeInLogin(uint64_t login, const char* what, const std::function<void()>& change);
    // Who took a reply of the server's (see takeReply).
    enum class Taker { kNobody, kSignedOut, kItsLogin, kGivenUp };
    // Takes the reply (its command) read under login and makes change for
    // it, in one step with the tests. While login lasts, the reply is taken
    // only as the answer to a request of its kind that login sent within
    // the bound of AwaitedReplies (final: it is the request's last reply):
    // the oldest it still awaits, which makes change: kItsLogin; else one it
    // gave up, which changes nothing but what givenUp (when given) makes,
    // also under stateLock: kGivenUp. Signed out (login the number of the
    // sign-out), a reply that starts nothing is a reply to a request the
    // page may send then, and changes no login's state: kSignedOut.
    // Otherwise nothing is changed, and a log line names what was ignored
    // and why.
    Taker takeReply(uint64_t login, uint32_t reply, bool final, const char* what,
                    const std::function<void()>& change, const std::function<void()>& givenUp = {});
    // Refuses, with a log line, what only a signed-in client does.
    bool signedInFor(const char* what) const;
    // Waits ms, or less when the login number changes meanwhile; true when
    // it has not.
    bool waitInLogin(uint64_t login, int ms);
    // Signs out: logout, or (login given) a login elsewhere, which ends
    // that login only while it lasts, in one step with the test; false when
    // it had ended. Nothing of the ended login is heard, raised or sent
    // afterwards. Waits for no other thread: a sign-in may come meanwhile,
    // and what it starts is its own.
    bool endLogin(std::optional<uint64_t> login = std::nullopt);
    // GUI thread: stops what logins numbered below out started there (the
    // alarm, the talk limit).
    void silenceLoginsBefore(uint64_t out);
    // A sign-in; renewing, the login a restart renews: one that ended
    // meanwhile is not renewed.
    void beginLogin(int uin, int groupid, std::optional<uint64_t> renewing);
    void heartbeatTick();
    void loginFollowUp(uint64_t login);
    void enterGroup(uint64_t login, int groupActionCmd, int groupId);
    // Stores a pending group join or quit (action) for the own id uin and
    // posts it to "api_thread"; for a login's work, only while it lasts.
    void askGroupOp(std::optional<uint64_t> login, int uin, int action, int groupid);
    void runPendingOp();
    void hangUpAndReturn(uint64_t login, bool fromDispatcher);
    // "usingroupStaus(%0,%1,%2)" of a call that login hung up.
    void postHangUpState(uint64_t login);
    void returnToGroup(uint64_t login);
    void raiseCallSession(uint64_t login, uint32_t ip, uint32_t port, bool engross);
    // Releases the voice session of own and the one raised last, with
    // sessionChange_ held.
    void releaseSessionsLocked(uint32_t own);
    void onGroupEntered();
    // The login to return to the group under: the current one, when the
    // entry confirmed last was confirmed under it. Takes the entry.
    std::optional<uint64_t> takeGroupEntered();
    int64_t clockNow() const;
    std::string currentKey() const;

    // Serialises a request and sends it; refuses (with a log line) one too
    // large for a datagram. With a login, the request belongs to that
    // login's work and goes out only while it lasts: the test and the send
    // are one step against a sign-in or sign-out. A request whose reply the
    // client acts on is noted, in that step, as awaited by the login it goes
    // out under (with none given, the current one while signed in), before
    // it is sent.
    void sendRequest(int cmd, const google::protobuf::Message& msg,
                     std::optional<uint64_t> login = std::nullopt);
    // A request's datagram; none, with a log line, when it cannot go out.
    std::optional<std::string> datagramOf(int cmd, const std::string& body) const;
    // The requests of the session's slots, for a login's work or (none) as
    // the page asks them.
    void ping(std::optional<uint64_t> login);
    void sendUserStatus(std::optional<uint64_t> login, int statusNum);
    void sendGroupInfoReq(std::optional<uint64_t> login, int groupId);
    void sendGroupAction(std::optional<uint64_t> login, int cmd, int groupid);
    void sendDefaultGroup(std::optional<uint64_t> login, int groupId);
    void placeSingleCall(std::optional<uint64_t> login, int myUin, int callUin);
    void sendCallAnswer(std::optional<uint64_t> login, int action);
    void sendGroupCallAnswer(std::optional<uint64_t> login, int gid, int uin, int action);
    void sendGroupClose(std::optional<uint64_t> login, int gid);
    void sendStatusAck(std::optional<uint64_t> login, int seq);
    void seam(Seam where, int detail);

    // The batch of recording downloads the page asked for with
    // m_download_file: handed to RecordingDownloads, which fetches and
    // converts it on a thread of its own and then answers the page with
    // "js_download_file_done(%1)". Returns at once.
    void downloadFiles(QString silk_url_list, QString save_name_list, QString group_name);

    // Page calls: run now on the GUI thread, else posted to it in order.
    void postToPage(std::function<QString()> makeScript);
    void postToGui(std::function<void()> work);
    // The same for what belongs to a login: dropped when it runs after the
    // login ended.
    void postToPageOf(uint64_t login, std::function<QString()> makeScript);
    void postToGuiOf(uint64_t login, std::function<void()> work);
    void runPage(const QString& script);
    void startAlarm();
    void stopAlarm();

    QTimer* speakTimer = nullptr;
    QNetworkAccessManager* netManager = nullptr;
    // The broadcasts still being fetched, which a stop ends (GUI thread);
    // each goes with its reply.
    std::vector<QPointer<BroadcastDownload>> broadcasts_;
    QMediaPlayer* alarmPlayer = nullptr;
    QMediaPlaylist* alarmPlaylist = nullptr;
    int currentGroupId = 0;
    QString groupName;
    std::string sessionKey = "0";
    uint32_t groupMediaIp = 0;
    uint32_t groupMediaPort = 0;
    TaskThread* apiThread = nullptr;
    LambdaTimer* heartbeatTimer = nullptr;
    int pendingGroupAction = 0;
    int pendingGroupId = 0;
    int pendingOp = 0;
    // The login the pending operation was asked under.
    uint64_t pendingOpLogin_ = 0;
    std::shared_ptr<VoiceSession> currentSession;
    int64_t talkStartMs = 0;
    bool joinConfirmed = false;
    int sessionType = 1;
    int peerUin = -1;
    uint32_t callMediaIp = 0xFFFFFFFFu;
    uint32_t callMediaPort = 0xFFFFFFFFu;
    bool inCall = false;
    int callGroupId = -1;
    int speakerId = 0;
    int speakState = 0;
    QString serverAddress;
    // The page's recording downloads, carried out on their own thread.
    std::unique_ptr<RecordingDownloads> downloads_;
    EventLoop* eventLoop = nullptr;
    std::atomic<bool> running{false};
    std::thread* netThread = nullptr;
    UdpSocket* udpSocket = nullptr;
    int wakeFds[2] = {-1, -1};
    IoWatcher* wakeWatcher = nullptr;
    int64_t lastActivityMs = 0;
    mutable std::mutex stateLock;

    // Signed in from a login until logout or a second login elsewhere; a
    // heartbeat tick queued before the timer stopped sends nothing after.
    bool signedIn = false;
    // The number of the current login (see currentLogin); its changes wake
    // the waits of a group entry.
    uint64_t loginNumber_ = 0;
    std::condition_variable loginChanged_;
    // The login of the last confirmed group entry not yet returned to.
    std::optional<uint64_t> groupEntered_;
    // The replies the current login awaits (under stateLock).
    AwaitedReplies awaited_;
    bool alarmOn = false;
    // Held across a login's request and the test that its login lasts, and
    // across every change of the login number: once a sign-in or sign-out
    // has changed it, no request of the earlier login's work goes out. Held
    // too across a request whose reply is awaited and its note, so the
    // login that awaits it is the one it goes out in. Taken after
    // sessionChange_ and before stateLock; only a send (which never waits)
    // is made under it. A sign-in changes the own id with the number, so a
    // request built under a login carries its id.
    std::mutex loginGate_;
    // GUI thread: the logins that started the alarm and the talk limit.
    uint64_t alarmLogin_ = 0;
    uint64_t talkLogin_ = 0;
    // The id the current voice session was raised under: the page may
    // change the own id while it runs, and it is released by this one.
    std::optional<uint32_t> sessionUin_;
    // Makes a release, raise and store of the voice session one step, so
    // concurrent ones never leave a session stored that another released;
    // a sign-in or sign-out holds it too, and so does the start of a
    // broadcast's playback. Taken before stateLock, never while holding it.
    std::mutex sessionChange_;

    // Only the signalling server speaks for it: the address requests go to
    // (in the form received datagrams name their sender), and the other
    // senders already logged (network thread).
    NetAddress serverPeer_;
    SenderLog strangers_;

    VoiceLink* voice_;
    std::unique_ptr<VoiceLink> nullVoice_;
    PageScriptRunner pageRunner_;
    std::mutex postedLock_;
    std::deque<std::function<void()>> posted_;
    std::atomic<int64_t> clockShiftMs_{0};
    std::mutex seamLock_;
    std::shared_ptr<const std::function<void(Seam, int)>> seam_;
};
