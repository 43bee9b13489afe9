// Signing in and staying signed in, and entering and leaving talk groups.
#include <QTimer>

#include <chrono>
#include <utility>

#include "base/logger.h"
#include "base/task_thread.h"
#include "base/utils.h"
#include "protocal_msg_talkmeeting.pb.h"
#include "ptt/commands.h"
#include "ptt/packet.h"
#include "ptt/ptt_server.h"

namespace {
constexpr int kHeartbeatMs = 1000;
constexpr int64_t kInactivityLimitMs = 600000;
constexpr int kFollowUpWaitMs = 500;
constexpr int kGroupInfoWaitsMs[] = {500, 1000, 1500, 2000};
constexpr int kJoinWaitMs = 500;
constexpr int kJoinPollMs = 200;
constexpr int kJoinResendPoll = 10;
constexpr int kJoinGiveUpPoll = 20;
constexpr int kJoin = 3;
constexpr int kQuit = 4;

}  // namespace

uint64_t PttServer::currentLogin() const {
    std::lock_guard<std::mutex> lock(stateLock);
    return loginNumber_;
}

bool PttServer::loginLasts(uint64_t login) const {
    std::lock_guard<std::mutex> lock(stateLock);
    return loginLastsLocked(login);
}

bool PttServer::loginLastsLocked(uint64_t login) const {
    return signedIn && loginNumber_ == login;
}

bool PttServer::changeInLogin(uint64_t login, const char* what,
                              const std::function<void()>& change) {
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (loginLastsLocked(login)) {
            change();
            return true;
        }
    }
    LOG(1) << what << " ignored: the login it came under has ended";
    return false;
}

bool PttServer::signedInFor(const char* what) const {
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (signedIn) {
            return true;
        }
    }
    LOG(1) << what << " refused: not signed in";
    return false;
}

bool PttServer::waitInLogin(uint64_t login, int ms) {
    std::unique_lock<std::mutex> lock(stateLock);
    loginChanged_.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return loginNumber_ != login; });
    return loginNumber_ == login;
}

void PttServer::I_InitializeOcx(int uin, int groupid) {
    beginLogin(uin, groupid, std::nullopt);
}

void PttServer::beginLogin(int uin, int groupid, std::optional<uint64_t> renewing) {
    if (renewing && !loginLasts(*renewing)) {
        return;
    }
    LOG(1) << "===I_InitializeOcx(uin: " << uin << ", groupid:" << groupid << ") call===";
    LOG(1) << "===m_hang call===";
    hangUpAndReturn(currentLogin(), false);
    uint64_t login;
    {
        // The earlier login ends and this one begins in one step with the
        // release of the earlier id's session, so no voice session raised
        // for the earlier login outlives it, and none of its requests goes
        // out after.
        std::lock_guard<std::mutex> change(sessionChange_);
        uint32_t earlierUin;
        {
            std::lock_guard<std::mutex> gate(loginGate_);
            std::lock_guard<std::mutex> lock(stateLock);
            if (renewing && !loginLastsLocked(*renewing)) {
                LOG(1) << "restart dropped: the login ended meanwhile";
                return;
            }
            sessionKey.assign(1, '0');
            joinConfirmed = false;
            currentGroupId = groupid;
            login = ++loginNumber_;
            signedIn = true;
            lastActivityMs = clockNow();
            // A call ends with its login, as at a sign-out: one taken after
            // the hang-up above, while the earlier login still lasted, is
            // not the new login's.
            inCall = false;
            // With the number: whatever is sent under this login, a
            // heartbeat tick's ping among it, goes out as this user.
            earlierUin = g_ownUin.exchange(static_cast<uint32_t>(uin));
        }
        releaseSessionsLocked(earlierUin);
        // What plays now is the earlier login's, as at a sign-out.
        voice_->stopPlayLocalFile();
    }
    loginChanged_.notify_all();
    // Nor does the earlier login's alarm or talk limit outlast it.
    postToGui([this, login] { silenceLoginsBefore(login); });
    ping(login);
    apiThread->startTimer(heartbeatTimer, kHeartbeatMs);
    apiThread->post([this, login] { loginFollowUp(login); });
    voice_->setTalkbackServer(serverAddress, static_cast<uint32_t>(uin));
}

void PttServer::loginFollowUp(uint64_t login) {
    if (!waitInLogin(login, kFollowUpWaitMs)) {
        return;
    }
    sendUserStatus(login, 1);
    if (!waitInLogin(login, kFollowUpWaitMs)) {
        return;
    }
    int group;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        group = currentGroupId;
    }
    enterGroup(login, kJoin, group);
}

void PttServer::heartbeatTick() {
    const int64_t now = clockNow();
    bool restart = false;
    int group = 0;
    uint64_t login = 0;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (!signedIn) {
            return;
        }
        login = loginNumber_;
        if (now - lastActivityMs > kInactivityLimitMs) {
            restart = true;
            lastActivityMs = now;
            group = currentGroupId;
        }
    }
    if (!restart) {
        ping(login);
        return;
    }
    LOG(1) << "long time no avtive, restart";
    beginLogin(static_cast<int>(g_ownUin.load()), group, login);
}

void PttServer::Heartbeat() { ping(std::nullopt); }

void PttServer::ping(std::optional<uint64_t> login) {
    LOG(1) << "send api hb";
    ptt::PingRequest req;
    req.set_allocated_baserequest(makeBase(currentKey()));
    req.mutable_currentsynckey()->set_ilen(1);
    req.mutable_currentsynckey()->set_buffer("1");
    sendRequest(PTT_PKT_PING_REQ, req, login);
}

void PttServer::setUserStatus(int statusNum) { sendUserStatus(std::nullopt, statusNum); }

void PttServer::sendUserStatus(std::optional<uint64_t> login, int statusNum) {
    ptt::SetUserStatusReq req;
    req.set_allocated_baserequest(makeBase(currentKey()));
    req.mutable_baserequest()->mutable_clientversion()->set_string("0");
    req.set_status(static_cast<uint32_t>(statusNum));
    sendRequest(PTT_PKT_SET_USER_STATUS_REQ, req, login);
}

void PttServer::getGroupinfo(int groupId) { sendGroupInfoReq(std::nullopt, groupId); }

void PttServer::sendGroupInfoReq(std::optional<uint64_t> login, int groupId) {
    ptt::GetGroupInfoReq req;
    req.set_allocated_baserequest(makeBase(currentKey()));
    req.set_groupid(static_cast<uint32_t>(groupId));
    sendRequest(PTT_PKT_GET_GROUP_INFO_REQ, req, login);
}

void PttServer::getUserGroupIDList() {
    ptt::GetUserGroupIDListReq req;
    req.set_allocated_baserequest(makeBase(currentKey()));
    sendRequest(PTT_PKT_GET_USER_GROUP_ID_LIST_REQ, req);
}

void PttServer::setDefaultgroud(int groupId) { sendDefaultGroup(std::nullopt, groupId); }

void PttServer::sendDefaultGroup(std::optional<uint64_t> login, int groupId) {
    ptt::SetDefaultGroupReq req;
    req.set_allocated_baserequest(makeBase(currentKey()));
    req.set_groupid(static_cast<uint32_t>(groupId));
    sendRequest(PTT_PKT_SET_DEFAULT_GROUP_REQ, req, login);
}

void PttServer::GroupAction(int cmd, int groupid) { sendGroupAction(std::nullopt, cmd, groupid); }

void PttServer::sendGroupAction(std::optional<uint64_t> login, int cmd, int groupid) {
    const char* word = cmd == kJoin ? "join" : cmd == kQuit ? "quit" : "unknow";
    LOG(1) << "group  action cmd:" << cmd << " " << word << ", groupid:" << groupid;
    ptt::GroupUserActionReq req;
    req.set_allocated_baserequest(makeBase(currentKey()));
    req.set_cmd(static_cast<uint32_t>(cmd));
    req.set_groupid(static_cast<uint32_t>(groupid));
    req.set_samplerate(0);
    req.set_codec(0);
    sendRequest(PTT_PKT_USER_ACTION_REQ, req, login);
}

void PttServer::Group_operation(int groupActionCmd, int groupId) {
    enterGroup(currentLogin(), groupActionCmd, groupId);
}

void PttServer::enterGroup(uint64_t login, int groupActionCmd, int groupId) {
    if (!loginLasts(login)) {
        LOG(1) << "group operation refused: not signed in";
        return;
    }
    auto abandoned = [groupId] {
        LOG(1) << "group operation for group " << groupId
               << " abandoned: the login it began under has ended";
    };
    {
        std::lock_guard<std::mutex> lock(stateLock);
        groupName.clear();
    }
    auto haveName = [this] {
        std::lock_guard<std::mutex> lock(stateLock);
        return !groupName.isEmpty();
    };
    bool named = false;
    for (const int wait : kGroupInfoWaitsMs) {
        sendGroupInfoReq(login, groupId);
        if (!waitInLogin(login, wait)) {
            abandoned();
            return;
        }
        if (haveName()) {
            named = true;
            break;
        }
        LOG(3) << "get group info failed. try again";
    }
    if (!named && !haveName()) {
        LOG(3) << "cannot get group info . exit";
        postToPageOf(login, [] { return QStringLiteral("againGroup('',0)"); });
        return;
    }

    sendGroupAction(login, kQuit, groupId);
    if (groupActionCmd != kJoin) {
        return;
    }

    if (!waitInLogin(login, kJoinWaitMs)) {
        abandoned();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateLock);
        sessionType = 1;
        joinConfirmed = false;
    }
    sendGroupAction(login, kJoin, groupId);
    auto confirmed = [this] {
        std::lock_guard<std::mutex> lock(stateLock);
        return joinConfirmed;
    };
    for (int poll = 0;; ++poll) {
        if (confirmed()) {
            break;
        }
        if (poll == kJoinResendPoll) {
            LOG(3) << "try again enter group handle";
            sendGroupAction(login, kJoin, groupId);
        }
        if (poll == kJoinGiveUpPoll) {
            LOG(3) << "too long no response of gourp in handle, exit";
            if (confirmed()) {
                break;
            }
            postToPageOf(login, [] { return QStringLiteral("againGroup('',0)"); });
            return;
        }
        if (!waitInLogin(login, kJoinPollMs)) {
            abandoned();
            return;
        }
    }

    bool lasts;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        lasts = loginLastsLocked(login);
        if (lasts) {
            currentGroupId = groupId;
            speakState = 2;
            groupEntered_ = login;
        }
    }
    if (!lasts) {
        abandoned();
        return;
    }
    Q_EMIT sendSpeakStatus();
    // The speaker fields may change again before handleSpeak sees the 2, so
    // the return to the group is also posted on its own; it runs once.
    postToGui([this] { onGroupEntered(); });
    sendDefaultGroup(login, groupId);
}

std::optional<uint64_t> PttServer::takeGroupEntered() {
    std::lock_guard<std::mutex> lock(stateLock);
    const std::optional<uint64_t> entered = std::exchange(groupEntered_, std::nullopt);
    // Confirmed under a login that has ended since (a sign-out, or a
    // sign-in over it): that login's group is not returned to.
    if (!entered || *entered != loginNumber_) {
        return std::nullopt;
    }
    return loginNumber_;
}

void PttServer::onGroupEntered() {
    if (const auto login = takeGroupEntered()) {
        returnToGroup(*login);
    }
}

void PttServer::resetSession() { returnToGroup(currentLogin()); }

void PttServer::returnToGroup(uint64_t login) {
    LOG(1) << "resetSession";
    if (!loginLasts(login)) {
        LOG(1) << "no return to the group: the login it was for has ended";
        return;
    }
    postToGuiOf(login, [this] {
        stopAlarm();
        runPage(page::usingroupStaus(page::sgn(static_cast<int32_t>(g_ownUin.load())), 1,
                                     page::sgn(2)));
    });
    uint32_t ip, port;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        sessionType = 1;
        inCall = false;
        ip = groupMediaIp;
        port = groupMediaPort;
    }
    raiseCallSession(login, ip, port, false);
    postToPageOf(login, [this] {
        std::lock_guard<std::mutex> lock(stateLock);
        return page::againGroup(groupName, currentGroupId);
    });
}

void PttServer::logout() {
    LOG(1) << "===logout call===";
    endLogin();
}

bool PttServer::endLogin(std::optional<uint64_t> login) {
    // The number signed out under: every login before it has ended.
    uint64_t out;
    {
        // Ended in one step with the release of its voice session, as a
        // sign-in ends the login before it.
        std::lock_guard<std::mutex> change(sessionChange_);
        {
            std::lock_guard<std::mutex> gate(loginGate_);
            std::lock_guard<std::mutex> lock(stateLock);
            if (login && !loginLastsLocked(*login)) {
                LOG(1) << "sign-out dropped: the login it was for has ended";
                return false;
            }
            signedIn = false;
            out = ++loginNumber_;
            // A call ends with its login: the next login returns to no group
            // of this one's.
            inCall = false;
        }
        releaseSessionsLocked(g_ownUin.load());
        // What plays now is the ended login's (a heard spurt of its session,
        // its broadcast): no later login has begun yet.
        voice_->stopPlayLocalFile();
    }
    loginChanged_.notify_all();
    seam(Seam::kLoginEnded, 0);
    // Posted, never waited for: on the network thread (a login elsewhere)
    // "api_thread" may be running a sign-in's follow-up that waits for
    // replies only that thread reads. The heartbeat stops unless a sign-in
    // came meanwhile and armed it for itself.
    apiThread->post([this, out] {
        if (currentLogin() == out) {
            apiThread->stopTimer(heartbeatTimer);
        }
    });
    // Signed out is silent: no alarm, no talk limit, no broadcast left over
    // from the logins that ended.
    postToGui([this, out] { silenceLoginsBefore(out); });
    return true;
}

void PttServer::silenceLoginsBefore(uint64_t out) {
    if (alarmLogin_ < out) {
        stopAlarm();
    }
    if (talkLogin_ < out) {
        speakTimer->stop();
    }
}

QString PttServer::m_group_in(int uin, int groupid) {
    askGroupOp(std::nullopt, uin, kJoin, groupid);
    return QStringLiteral("1");
}

void PttServer::m_group_out(int uin, int groupid) {
    askGroupOp(std::nullopt, uin, kQuit, groupid);
}

void PttServer::askGroupOp(std::optional<uint64_t> login, int uin, int action, int groupid) {
    if (action == kJoin) {
        LOG(1) << "===m_group_in(uin: " << uin << ", groupid: " << groupid << ") call===";
    } else {
        LOG(1) << "===m_group_out call===";
    }
    bool asked;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        asked = !login || loginLastsLocked(*login);
        if (asked) {
            pendingOp = 0;
            pendingOpLogin_ = login.value_or(loginNumber_);
            // A quit leaves the current group as it is.
            if (action == kJoin) {
                currentGroupId = groupid;
            }
            pendingGroupAction = action;
            pendingGroupId = groupid;
            g_ownUin = static_cast<uint32_t>(uin);
        }
    }
    if (!asked) {
        LOG(1) << "group operation for group " << groupid
               << " not asked: the login it was for has ended";
        return;
    }
    apiThread->post([this] { runPendingOp(); });
}

void PttServer::runPendingOp() {
    // Carried out under the login it was asked under; asked under an
    // earlier one, or signed out, it is dropped.
    int op, action, group, peer;
    uint64_t login;
    uint64_t askedUnder;
    bool signedInNow;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        op = pendingOp;
        action = pendingGroupAction;
        group = pendingGroupId;
        peer = peerUin;
        login = loginNumber_;
        askedUnder = pendingOpLogin_;
        signedInNow = signedIn;
    }
    if (!signedInNow) {
        LOG(1) << "pending page operation dropped: not signed in";
        return;
    }
    if (askedUnder != login) {
        LOG(1) << "pending page operation dropped: asked under an earlier login";
        return;
    }
    if (op == 0) {
        enterGroup(login, action, group);
    } else if (op == 2) {
        placeSingleCall(login, static_cast<int>(g_ownUin.load()), peer);
    }
}

// The return to the group after a call: the call is over, the group's voice
// session comes back, and the group is entered afresh.
void PttServer::hangUpAndReturn(uint64_t login, bool fromDispatcher) {
    if (!fromDispatcher) {
        singalCallAnswer(2);
    }
    // The call, the id and the group are the login's own: a hang-up handled
    // once it has ended changes nothing of the next login's.
    int group, own;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        if (!loginLastsLocked(login)) {
            return;
        }
        // A call placed and not yet answered ends here too: its answer,
        // when it comes, is taken as that call's and changes nothing.
        awaited_.giveUp(login, PTT_CALL_USER_REQ);
        if (!inCall && !fromDispatcher) {
            return;
        }
        inCall = false;
        group = currentGroupId;
        own = static_cast<int>(g_ownUin.load());
    }
    seam(Seam::kHangUp, fromDispatcher ? 1 : 0);
    if (fromDispatcher) {
        postHangUpState(login);
    }
    returnToGroup(login);
    askGroupOp(login, own, kJoin, group);
}
