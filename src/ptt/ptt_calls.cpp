// Calls, talk control, the SOS alarm and broadcast playback.
#include <QDir>
#include <QFile>
#include <QMediaPlayer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <algorithm>

#include "base/logger.h"
#include "base/task_thread.h"
#include "base/utils.h"
#include "protocal_msg_talkmeeting.pb.h"
#include "ptt/broadcast_download.h"
#include "ptt/commands.h"
#include "ptt/download_limits.h"
#include "ptt/packet.h"
#include "ptt/ptt_server.h"

namespace {
// The speak timer runs for this long during group talk, started on each press.
constexpr int kSpeakLimitMs = 60000;
// A relative name, so the download path built from the current directory and the playback name
// point to the same file.
const char* kBroadcastFile = "play.silk";
}  // namespace

void PttServer::singalCallAnswer(int action) {
    sendCallAnswer(std::nullopt, action);
}

void PttServer::sendCallAnswer(std::optional<uint64_t> login, int action) {
    // Action 1 is logged as an answer and any other value as a hang-up.
    LOG(1) << "send ===singalCallAnswer=== , action: " << (action == 1 ? "answer" : "hangup");
    ptt::CalledUserActionReq req;
    req.set_allocated_baserequest(makeBase(currentKey()));
    int peer;
    {
        // peerUin is shared with other threads, as m_record_inone sets it under the same lock.
        std::lock_guard<std::mutex> lock(stateLock);
        peer = peerUin;
    }
    req.set_uin(static_cast<uint32_t>(peer));
    req.set_action(static_cast<uint32_t>(action));
    sendRequest(PTT_PKT_CALLED_USER_ACTION_REQ, req, login);
}

void PttServer::groupIncomingCallRep(int gid, int uin, int action) {
    sendGroupCallAnswer(std::nullopt, gid, uin, action);
}

void PttServer::sendGroupCallAnswer(std::optional<uint64_t> login, int gid, int uin, int action) {
    LOG(1) << "groupIncomingCallRep, gid:" << gid << ", uid:" << uin << ", action:" << action;
    ptt::CalledGroupUserActionReq req;
    req.set_allocated_baserequest(makeBase(currentKey()));
    req.set_uin(static_cast<uint32_t>(uin));
    req.set_action(static_cast<uint32_t>(action));
    req.set_gid(static_cast<uint32_t>(gid));
    sendRequest(PTT_PKT_CALLED_GROUP_USER_ACTION_REQ, req, login);
}

void PttServer::singalCall(int myUin, int callUin) { placeSingleCall(std::nullopt, myUin, callUin); }

void PttServer::placeSingleCall(std::optional<uint64_t> login, int myUin, int callUin) {
    if (!signedInFor("single call")) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // Nothing is sent while a call is already up.
        if (inCall) {
            return;
        }
    }
    LOG(1) << "singalCall, send ==PTT_CALL_USER_REQ== myUin: " << myUin << ", callUin: " << callUin;
    // Kept for later requests: group calls and status acks read g_ownUin.
    g_ownUin = static_cast<uint32_t>(myUin);
    ptt::CallUserReq req;
    req.set_allocated_baserequest(makeBase(currentKey()));
    req.set_uin(static_cast<uint32_t>(callUin));
    req.set_samplerate(0);
    req.set_codec(0);
    // Sample rate and codec are sent as 0, and the call type as 6.
    req.set_calltype(6);
    sendRequest(PTT_CALL_USER_REQ, req, login);
}

void PttServer::groupCall(QString callers) {
    if (!signedInFor("group call")) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (inCall) {
            return;
        }
    }
    // The own id comes first: own 1001 with callers "2002;3003" gives "1001;2002;3003".
    const QString calleds = QString::number(g_ownUin.load()) + ";" + callers;
    LOG(1) << "========group call============" << calleds.toStdString();
    ptt::CallGroupUserReq req;
    req.set_allocated_baserequest(makeBase(currentKey()));
    req.mutable_calleds()->set_string(calleds.toUtf8().toStdString());
    sendRequest(PTT_PKT_CALL_GROUP_USER_REQ, req);
}

void PttServer::CloseGroupCall() {
    LOG(1) << "====send  PTT_PKT_USER_CLOSE_GROUP_CALL_REQ =======";
    int gid;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // Clearing inCall and giving up the pending group call under one lock means an answer that
        // arrives afterwards finds only given-up requests, so answer() reports kGivenUp.
        inCall = false;
        gid = callGroupId;
        // A call placed and not yet set up is closed too: its answer, when
        // it comes, opens nothing.
        awaited_.giveUp(loginNumber_, PTT_PKT_CALL_GROUP_USER_REQ);
    }
    sendGroupClose(std::nullopt, gid);
}

void PttServer::sendGroupClose(std::optional<uint64_t> login, int gid) {
    ptt::UserCloseGroupCallReq req;
    req.set_allocated_baserequest(makeBase(currentKey()));
    req.set_gid(static_cast<uint32_t>(gid));
    sendRequest(PTT_PKT_USER_CLOSE_GROUP_CALL_REQ, req, login);
}

void PttServer::rep_NotifyUserStatus(int seq) {
    sendStatusAck(std::nullopt, seq);
}

void PttServer::sendStatusAck(std::optional<uint64_t> login, int seq) {
    ptt::NotifyUserStatusRep rep;
    rep.set_uin(g_ownUin.load());
    rep.set_ret(0);
    // The ack echoes the pushed status's sequence so the server can pair the two.
    rep.set_seq(static_cast<uint32_t>(seq));
    sendRequest(PPT_PUSHED_USER_STATUS_REP, rep, login);
}

void PttServer::m_select_language(std::string) { LOG(1) << "=====m_select_language====="; }

void PttServer::m_record_inone(int myUin, int callUin) {
    LOG(1) << "====m_record_inone=====, myUin: " << myUin << ", callUin: " << callUin << "====";
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // The operation, its login and the peer are written together under the lock before
        // runPendingOp is posted to the API thread.
        pendingOp = 2;
        pendingOpLogin_ = loginNumber_;
        peerUin = callUin;
    }
    g_ownUin = static_cast<uint32_t>(myUin);
    apiThread->post([this] { runPendingOp(); });
}

void PttServer::m_temp_group_call(int, QString ids) {
    LOG(1) << "====m_temp_group_call=====, ids: " << ids.toStdString();
    groupCall(ids);
}

void PttServer::m_temp_group_close(int) {
    LOG(1) << "===m_temp_group_close call===";
    CloseGroupCall();
}

QString PttServer::m_CHeckVideoStatus(int) {
    std::lock_guard<std::mutex> lock(stateLock);
    // The page reads the answer as the text "1" in a call and "0" otherwise.
    return inCall ? QStringLiteral("1") : QStringLiteral("0");
}

QString PttServer::m_canSpeak(int a) { return m_CHeckVideoStatus(a); }

void PttServer::m_record_insome() {
    uint64_t login;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        login = loginNumber_;
        if (!signedIn) {
            // Signed out, a press starts nothing and tells the page nothing.
            LOG(1) << "talk press refused: not signed in";
            return;
        }
    }
    // The page hears of the press before the voice session starts speaking.
    runPage(page::uschatStaus(static_cast<int32_t>(g_ownUin.load()), 1, 1));
    int type, target;
    uint32_t ssrc;
    std::shared_ptr<VoiceSession> session;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        LOG(1) << "m_record_insome, sessType.type=" << sessionType;
        talkStartMs = nowMs();
        // Only the low 32 bits of the press time are used: 0x100000005 ms gives ssrc 5.
        ssrc = static_cast<uint32_t>(talkStartMs & 0xFFFFFFFF);
        if (sessionType == 0) {
            target = peerUin;
            type = 0;
        } else {
            // Session type 0 talks to the peer, 1 to the current group, and any other value to the
            // call's group.
            target = sessionType == 1 ? currentGroupId : callGroupId;
            type = 1;
        }
        session = currentSession;
    }
    // Only group talk is time-limited; talkLogin_ records which login started it.
    if (type == 1) {
        LOG(1) << "start speak timeout check ";
        talkLogin_ = login;
        speakTimer->start(kSpeakLimitMs);
    }
    if (session) {
        session->createSpeak(ssrc, g_ownUin.load(), static_cast<uint32_t>(target), type);
    }
}

void PttServer::m_record_out() {
    // The speak timer belongs to the GUI thread, and a QTimer is only stopped from its own thread,
    // so other callers are redirected.
    if (QThread::currentThread() != thread()) {
        postToGui([this] { m_record_out(); });
        return;
    }
    LOG(1) << "===m_record_out call===";
    // The timer stops before the sign-in check, so a release after sign-out still ends the limit.
    if (speakTimer->isActive()) {
        LOG(1) << "speakTimer stop";
        speakTimer->stop();
    }
    if (!signedInFor("talk release")) {
        return;
    }
    postToPage([] { return page::uschatStaus(static_cast<int32_t>(g_ownUin.load()), 1, 0); });
    std::shared_ptr<VoiceSession> session;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        session = currentSession;
    }
    if (session) {
        session->stopSpeak();
    }
}

int PttServer::speakTimerInterval() const {
    // 0 when no limit runs.
    return speakTimer->isActive() ? speakTimer->interval() : 0;
}

void PttServer::TimerSpeak() {
    // Signed out, the limit only stops its timer and tells the page nothing.
    if (!signedInFor("talk limit")) {
        speakTimer->stop();
        return;
    }
    // The script is built when the limit expires, with the id of that moment, and then posted.
    const QString script = page::uschatStaus(static_cast<int32_t>(g_ownUin.load()), 1, 0);
    postToPage([script] { return script; });
    std::shared_ptr<VoiceSession> session;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        session = currentSession;
    }
    if (session) {
        session->stopSpeak();
    }
    // Stopped last, after the session was told to stop speaking.
    speakTimer->stop();
}

void PttServer::m_hang(int, int) {
    if (QThread::currentThread() != thread()) {
        postToGui([this] { m_hang(0, 0); });
        return;
    }
    LOG(1) << "===m_hang call===";
    // The hang-up runs on the GUI thread, under the login current when it got there.
    hangUpAndReturn(currentLogin(), false);
}

void PttServer::ui_hangup_state() {
    postHangUpState(currentLogin());
}

void PttServer::postHangUpState(uint64_t login) {
    // The peer is read when the posted script is built, not when the hang-up state was asked for.
    postToPageOf(login, [this] {
        int peer;
        {
            std::lock_guard<std::mutex> lock(stateLock);
            peer = peerUin;
        }
        return page::usingroupStaus(page::sgn(peer), 2, page::sgn(1));
    });
}

void PttServer::handleSpeak() {
    int state, speaker;
    {
        // Signed out, the page hears nothing more of the session.
        std::lock_guard<std::mutex> lock(stateLock);
        if (!signedIn) {
            return;
        }
        state = speakState;
        speaker = speakerId;
    }
    switch (state) {
        // State 1 shows the speaker talking, 0 shows nobody talking, and 2 runs the group-entry
        // handling; other values do nothing.
        case 1: runPage(page::uschatStaus(speaker, 1, 1)); break;
        case 0: runPage(page::uschatStaus(0, 1, 0)); break;
        case 2: onGroupEntered(); break;
        default: break;
    }
}

void PttServer::m_StopPlayWarn() { stopAlarm(); }

void PttServer::m_broad_play(QString url, QString) {
    LOG(1) << "m_broad_play, url:" << url.toStdString();
    if (!signedInFor("broadcast playback")) {
        return;
    }
    // Qt's manager would also read local files and resources, or data the
    // URL carries itself.
    const QUrl target(url);
    if (!BroadcastDownload::acceptsUrl(target)) {
        LOG(3) << "broadcast refused: not an http or https URL: " << url.toStdString();
        return;
    }
    QNetworkRequest request(target);
    // Qt then follows redirects but not from https to http; finish() also checks the final URL
    // again.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = netManager->get(request);
    // Those that ended since are gone from the list.
    broadcasts_.erase(std::remove_if(broadcasts_.begin(), broadcasts_.end(),
                                     [](const QPointer<BroadcastDownload>& d) { return !d; }),
                      broadcasts_.end());
    // Every broadcast goes to the same file in the current directory, capped at kMaxRecordingBytes
    // and tied to the login of the moment.
    broadcasts_.emplace_back(new BroadcastDownload(
        reply, QDir::current().filePath(kBroadcastFile), kMaxRecordingBytes, currentLogin()));
}

void PttServer::replyHttpFinished(QNetworkReply* reply) {
    // The page may call this slot too, with anything: only our own
    // broadcast downloads are taken.
    QObject* object = reply;
    // qobject_cast gives null for anything but a network reply, and replies from other managers
    // are refused.
    reply = qobject_cast<QNetworkReply*>(object);
    if (!reply || reply->manager() != netManager) {
        LOG(3) << "replyHttpFinished: not a broadcast download of ours, ignored";
        return;
    }
    // Deleted only once known to be ours, and the download goes with it.
    reply->deleteLater();
    BroadcastDownload* download = BroadcastDownload::of(reply);
    if (!download) {
        LOG(3) << "replyHttpFinished: not a broadcast download of ours, ignored";
        return;
    }
    // A failed or partial download leaves the earlier file as it was, so
    // only ever a whole one plays.
    if (!download->finish()) {
        return;
    }
    // In one step with the test: a sign-out stops what plays, so it comes
    // before the playback starts or finds it started.
    std::lock_guard<std::mutex> change(sessionChange_);
    // A sign-out between the request and now means nothing plays.
    if (!loginLasts(download->login())) {
        LOG(1) << "broadcast not played: signed out meanwhile";
        return;
    }
    LOG(1) << "play local file!";
    // The relative name resolves against the same current directory as the download path.
    voice_->playLocalFile(kBroadcastFile);
}

void PttServer::m_broad_play_stop(QString str) {
    LOG(1) << "m_broad_play_stop" << str.toStdString();
    // A broadcast still on its way would play once it came: its fetch ends
    // here too, and nothing of it plays. One asked for later plays.
    for (const QPointer<BroadcastDownload>& download : broadcasts_) {
        if (download) {
            // Stopped downloads abort their replies, and finish() then leaves the file untouched.
            download->stop();
        }
    }
    // Stopped or already ended downloads leave the list here, before the playback itself stops.
    broadcasts_.clear();
    voice_->stopPlayLocalFile();
}

void PttServer::m_getOcxDirectory(int, int) {}
