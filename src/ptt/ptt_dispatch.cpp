// What the client does with each datagram the signalling server sends.
// Runs on the network thread; state is touched under stateLock only, and
// sends, page calls and voice calls happen after it is released. What a
// handler starts belongs to the login it is handled under: its test that
// the login lasts and the state it changes are one locked step, and its
// sends and page calls carry the login, so a sign-in or sign-out between
// the two leaves nothing of it behind. A reply is the login's only when it
// answers a request that login awaits (takeReply): one read after a sign-in
// is not the next login's.
#include "base/logger.h"
#include "base/task_thread.h"
#include "base/utils.h"
#include "protocal_msg_talkmeeting.pb.h"
#include "ptt/commands.h"
#include "ptt/packet.h"
#include "ptt/ptt_server.h"

namespace {
// What starts a call, an alarm or a voice session: none of it is taken
// while signed out.
bool startsSomething(uint32_t cmd) {
    // Returns true for the seven commands that start a call, an alarm or a voice session. Pings,
    // group action and group information replies, and member status pushes return false, so they
    // are still handled while signed out. takeReply also applies a reply that returns false here
    // while signed out.
    switch (cmd) {
        case PTT_CALL_USER_REP:
        case PPT_USER_CALLED_PUSH_REQ:
        case PPT_PUSHED_USER_STATUS_REQ:
        case PTT_PKT_CALL_GROUP_USER_REP:
        case PTT_PKT_USER_CALLED_GROUP_NOTIFY_REQ:
        case PTT_PKT_CALLED_GROUP_USER_ACTION_REP:
        case PTT_PKT_SOS_RECV_REQ:
            return true;
        default:
            return false;
    }
}
}  // namespace

// Parses one datagram, turns away commands that start something once the login is over, and hands
// the body to its handler. The login number is read once, here, and given to each handler that
// checks it, so all of a handler's work belongs to that one login.
void PttServer::handlePacket(const char* data, size_t len) {
    const auto packet = parseDatagram(data, len);
    if (!packet) {
        // A datagram whose header does not parse reaches no handler and gets no answer.
        LOG(0) << "dropped a datagram of " << len << " bytes: bad header";
        return;
    }
    const uint32_t cmd = packet->header.cmd;
    // What the handlers start belongs to this login, and does nothing once
    // it has ended.
    const uint64_t login = currentLogin();
    // Only a first filter: passing it does not stop a handler from finding the login ended later.
    if (startsSomething(cmd) && !loginLasts(login)) {
        LOG(1) << "command " << cmd << " ignored: not signed in";
        return;
    }
    // Test hook, called with the command before dispatch; it does nothing unless one was set.
    seam(Seam::kDispatch, static_cast<int>(cmd));
    const std::string& body = packet->body;
    switch (cmd) {
        case PTT_PKT_PING_REP: onPingRep(login, body); break;
        case PTT_PKT_USER_ACTION_REP: onUserActionRep(login, body); break;
        // Takes no login: its acknowledgement is sent whatever the login state.
        case PTT_PKT_PUSH_GROUP_MEMBER_STATUS_REQ: onMemberStatusPush(body); break;
        case PTT_PKT_GET_GROUP_INFO_REP: onGroupInfoRep(login, body); break;
        case PTT_CALL_USER_REP: onCallUserRep(login, body); break;
        case PPT_USER_CALLED_PUSH_REQ: onUserCalledPush(login, body); break;
        case PPT_PUSHED_USER_STATUS_REQ: onUserStatusPush(login, body); break;
        case PTT_PKT_CALL_GROUP_USER_REP: onCallGroupUserRep(login, body); break;
        case PTT_PKT_USER_CALLED_GROUP_NOTIFY_REQ:
            onUserCalledGroupPush(login, body);
            break;
        case PTT_PKT_CALLED_GROUP_USER_ACTION_REP: onCalledGroupUserActionRep(login, body); break;
        case PTT_PKT_PUSH_GROUP_USER_STATUS_REQ: onGroupUserStatusPush(login, body); break;
        case PTT_PKT_SOS_RECV_REQ: onSosPush(login, body); break;
        default:
            // An unknown command is only logged; the server gets no reply to it.
            LOG(0) << "dropped command " << cmd;
            break;
    }
}

namespace {
// A body that does not parse is handled with whatever fields were read.
template <typename Msg>
Msg parsed(const std::string& body) {
    // The message is returned even when parsing fails. Fields that were not read keep their
    // defaults, so handlers see zero or empty values for them.
    Msg msg;
    if (!parseBody(msg, body)) {
        LOG(0) << Msg::descriptor()->name() << ": body did not parse completely";
    }
    return msg;
}
}  // namespace

// Decides under stateLock whether a reply is this login's, and runs change inside that same lock,
// so the test and the state change are one step. It returns kItsLogin when the reply was awaited
// (change ran), and kSignedOut when the login stands but is signed out and the reply starts
// nothing (change ran). It returns kGivenUp when the request was given up (givenUp, if any, ran
// under the lock), and kNobody otherwise.
PttServer::Taker PttServer::takeReply(uint64_t login, uint32_t reply, bool final, const char* what,
                                      const std::function<void()>& change,
                                      const std::function<void()>& givenUp) {
    const char* why = "this login awaits no such reply";
    Taker taker = Taker::kNobody;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // A different number means a sign-in or sign-out has happened since handlePacket read it.
        if (loginNumber_ != login) {
            why = "the login it came under has ended";
        } else if (!signedIn) {
            // While signed out, a reply that starts nothing is applied without consulting the
            // awaited requests. One that starts something is refused.
            if (!startsSomething(reply)) {
                change();
                return Taker::kSignedOut;
            }
            why = "not signed in";
        } else {
            // final comes from the caller. onCallUserRep passes false when the reply neither
            // refuses nor sets up the call.
            switch (awaited_.answer(login, reply, clockNow(), final)) {
                case AwaitedReplies::Answer::kAwaited:
                    change();
                    return Taker::kItsLogin;
                case AwaitedReplies::Answer::kGivenUp:
                    if (givenUp) {
                        givenUp();
                    }
                    why = "it answers a request this login gave up";
                    taker = Taker::kGivenUp;
                    break;
                case AwaitedReplies::Answer::kNone:
                    break;
            }
        }
    }
    // Reached only when the reply was not taken, so the result is kNobody or kGivenUp.
    LOG(1) << what << " ignored: " << why;
    return taker;
}

void PttServer::onPingRep(uint64_t login, const std::string& body) {
    const auto rep = parsed<ptt::PingResponse>(body);
    const std::string& text = rep.baseresponse().errmsg().string();
    const int32_t ret = rep.baseresponse().ret();
    // The session key is replaced only when the message text is not "ok" and ret is not negative.
    // For example, text "ok" keeps the old key, and ret -4 keeps it too.
    const Taker taker = takeReply(login, PTT_PKT_PING_REP, true, "ping reply", [&] {
        if (text != "ok" && ret >= 0) {
            LOG(0) << "api hb resp, sessionkey:" << sessionKey;
            lastActivityMs = clockNow();
            sessionKey = text;
        }
    });
    // Only ret -4 goes further, and only when the reply was taken for its login or taken while
    // signed out.
    if (ret != -4 || (taker != Taker::kItsLogin && taker != Taker::kSignedOut)) {
        return;
    }
    // Signed out already: there is no login left to end.
    if (taker == Taker::kSignedOut) {
        LOG(1) << "ping reply reports a login elsewhere while signed out: ignored";
        return;
    }
    LOG(1) << "===logout call===";
    // Told only of the login the reply ended: a sign-in meanwhile has begun
    // a login that nothing reported.
    if (endLogin(login)) {
        // Not tied to a login: the login it reports has just ended.
        postToPage([] { return QStringLiteral("multiLogined()"); });
    }
}

void PttServer::onUserActionRep(uint64_t login, const std::string& body) {
    LOG(1) << "====PTT_PKT_USER_ACTION_REP====";
    const auto rep = parsed<ptt::GroupUserActionRep>(body);
    LOG(1) << "group cmd = " << rep.cmd() << ", grouid = " << rep.groupid()
           << ", media ip  = " << rep.mediaip() << ", port" << rep.mediaport();
    takeReply(login, PTT_PKT_USER_ACTION_REP, true, "group action reply", [&] {
        // The group media address is stored only for cmd 3 with a nonzero IP. Other replies still
        // take the awaited request.
        if (rep.cmd() == 3 && rep.mediaip() != 0) {
            groupMediaIp = rep.mediaip();
            groupMediaPort = rep.mediaport();
            joinConfirmed = true;
        }
    });
}

void PttServer::onMemberStatusPush(const std::string& body) {
    const auto push = parsed<ptt::PushGroupMemberStatusReq>(body);
    ptt::PushGroupMemberStatusRep rep;
    fillBaseResponse(rep.mutable_baseresponse());
    // The acknowledgement echoes the push's sequence number and carries our own uin.
    rep.set_seq(push.seq());
    rep.set_uin(g_ownUin.load());
    sendRequest(PTT_PKT_PUSH_GROUP_MEMBER_STATUS_REP, rep);
}

void PttServer::onGroupInfoRep(uint64_t login, const std::string& body) {
    LOG(1) << "=====PTT_PKT_GET_GROUP_INFO_REP======";
    const auto rep = parsed<ptt::GetGroupInfoRep>(body);
    takeReply(login, PTT_PKT_GET_GROUP_INFO_REP, true, "group information reply",
              [&] { groupName = QString::fromStdString(rep.groupname().string()); });
    LOG(1) << "group seq = " << rep.groupseq() << " group crtime = " << rep.crtime() << " id"
           << rep.groupid();
}

void PttServer::onCallUserRep(uint64_t login, const std::string& body) {
    const auto rep = parsed<ptt::CallUserRep>(body);
    LOG(1) << "=======PTT_CALL_USER_REP==========,\n" << rep.DebugString();
    const int32_t ret = rep.baseresponse().ret();
    // Neither refused nor set up: the call's answer is still to come.
    const bool answered = ret != 0 || rep.mediaip() != 0;
    if (takeReply(login, PTT_CALL_USER_REP, answered, "call reply", [&] {
            // The media address is stored even for a refusal; sessionType is set only when the
            // call is set up.
            callMediaIp = rep.mediaip();
            callMediaPort = rep.mediaport();
            if (ret == 0 && rep.mediaip() != 0) {
                sessionType = 0;
            }
        }) != Taker::kItsLogin) {
        return;
    }
    if (ret == 0 && rep.mediaip() != 0) {
        // Raised outside the lock, carrying the login, so it is skipped if the login ends first.
        raiseCallSession(login, rep.mediaip(), rep.mediaport(), true);
    } else if (ret != 0) {
        hangUpAndReturn(login, true);
    }
}

void PttServer::onUserCalledPush(uint64_t login, const std::string& body) {
    LOG(1) << "====PPT_USER_CALLED_PUSH_REQ======";
    const auto push = parsed<ptt::UserCalledNotifyReq>(body);
    LOG(1) << "call uin:" << push.uin() << " ip:" << push.mediaip() << " port:" << push.mediaport();
    // Taken only when in no call; a caller during a call gets nothing.
    bool take = false;
    // On a false return the handler stops: nothing is answered, raised or shown.
    if (!changeInLogin(login, "incoming call", [&] {
            // Decided under the same lock that sets inCall, so two pushes cannot both take the
            // call.
            take = !inCall;
            if (take) {
                callMediaIp = push.mediaip();
                callMediaPort = push.mediaport();
                peerUin = static_cast<int>(push.uin());
                sessionType = 0;
                inCall = true;
            }
        })) {
        return;
    }
    if (!take) {
        return;
    }
    // The answer, the session and the page script each carry the login. A sign-out between them
    // skips whatever remains.
    sendCallAnswer(login, 1);
    raiseCallSession(login, push.mediaip(), push.mediaport(), true);
    const uint32_t caller = push.uin();
    postToPageOf(login, [caller] { return page::client2PC(caller); });
}

void PttServer::onUserStatusPush(uint64_t login, const std::string& body) {
    LOG(1) << "=====PPT_PUSHED_USER_STATUS_REQ=====";
    const auto push = parsed<ptt::NotifyUserStatusReq>(body);
    LOG(1) << "status = " << push.status() << " uni = " << push.uin() << " req = " << push.seq();
    bool ends = false;
    int peer = 0;
    if (!changeInLogin(login, "peer status", [&] {
            // A status other than 2 during a call ends it. Status 2, or any status outside a call,
            // marks us in a call. For example, not in a call with status 5 gives inCall true, and
            // the push is acknowledged.
            if (inCall && push.status() != 2) {
                ends = true;
                inCall = false;
            } else {
                inCall = true;
                sessionType = 0;
                // The peer is copied under the lock, so the script built afterwards needs no lock.
                peer = peerUin;
            }
        })) {
        return;
    }
    if (ends) {
        // The hang-up path sends no status acknowledgement.
        hangUpAndReturn(login, true);
        return;
    }
    sendStatusAck(login, static_cast<int>(push.seq()));
    const QString script = page::usingroupStaus(page::sgn(peer), 2, page::sgn(2));
    postToPageOf(login, [script] { return script; });
}

void PttServer::onCallGroupUserRep(uint64_t login, const std::string& body) {
    LOG(1) << "====PTT_PKT_CALL_GROUP_USER_REP======";
    const auto rep = parsed<ptt::CallGroupUserRep>(body);
    LOG(1) << "gid:" << rep.gid() << ", ip:port = " << rep.mediaip() << ":" << rep.mediaport();
    const int gid = static_cast<int>(rep.gid());
    // The user closed this call before the server set it up: the group it
    // names, when it names one, is closed too, so the server holds nobody in
    // it for us. Not the group of the call the client is in: a server may
    // give that id again.
    bool close = false;
    const Taker taker = takeReply(
        login, PTT_PKT_CALL_GROUP_USER_REP, true, "temporary group call reply",
        [&] {
            callMediaIp = rep.mediaip();
            callMediaPort = rep.mediaport();
            callGroupId = gid;
            peerUin = static_cast<int>(g_ownUin.load());
            sessionType = 2;
            inCall = true;
        },
        [&] {
            // Runs under stateLock, so inCall and callGroupId are read together. The group is
            // closed only when ret is 0, gid is nonzero, and it is not the current call's group.
            // For example, a given-up reply naming group 7 while in a call on group 7 closes
            // nothing.
            close = rep.baseresponse().ret() == 0 && gid != 0 && !(inCall && callGroupId == gid);
        });
    if (close) {
        LOG(1) << "temporary group " << gid << " was closed before it was set up: closing it";
        sendGroupClose(login, gid);
        return;
    }
    // Any reply not taken for this login, including a given-up one with nothing to close, raises
    // no session.
    if (taker != Taker::kItsLogin) {
        return;
    }
    raiseCallSession(login, rep.mediaip(), rep.mediaport(), false);
}

void PttServer::onUserCalledGroupPush(uint64_t login, const std::string& body) {
    LOG(1) << "=========PTT_PKT_USER_CALLED_GROUP_NOTIFY_REQ========";
    const auto push = parsed<ptt::UserCalledGroupNotifyReq>(body);
    LOG(1) << push.uins().string();
    LOG(1) << "call gid" << push.gid() << "call uin" << push.caller() << push.seq();
    bool take = false;
    if (!changeInLogin(login, "temporary group invitation", [&] {
            // An invitation during a call leaves the call's peer and group alone:
            // hang-up and talk must keep going to the call in progress.
            if (!inCall) {
                // Peer and group are set only outside a call, so only then is the invitation
                // answered.
                take = true;
                peerUin = static_cast<int>(push.caller());
                callGroupId = static_cast<int>(push.gid());
            }
        })) {
        return;
    }
    if (take) {
        sendGroupCallAnswer(login, static_cast<int>(push.gid()), static_cast<int>(push.caller()),
                            1);
    }
    // The notification is acknowledged whether or not the invitation was taken, under the same
    // login.
    ptt::UserCalledGroupNotifyRep rep;
    fillBaseResponse(rep.mutable_baseresponse());
    rep.set_uid(g_ownUin.load());
    rep.set_seq(push.seq());
    rep.set_gid(push.gid());
    sendRequest(PTT_PKT_USER_CALLED_GROUP_NOTIFY_REP, rep, login);
}

void PttServer::onCalledGroupUserActionRep(uint64_t login, const std::string& body) {
    LOG(1) << "=====PTT_PKT_CALLED_GROUP_USER_ACTION_REP=====";
    const auto rep = parsed<ptt::CalledGroupUserActionRep>(body);
    LOG(1) << "ip:port = " << rep.mediaip() << ":" << rep.mediaport() << ", gid = " << rep.gid()
           << ", action = " << rep.action();
    bool wasInCall;
    // wasInCall is set only inside the change, and it is read only when the change ran.
    if (takeReply(login, PTT_PKT_CALLED_GROUP_USER_ACTION_REP, true, "temporary group answer",
                  [&] {
                      callMediaIp = rep.mediaip();
                      callMediaPort = rep.mediaport();
                      callGroupId = static_cast<int>(rep.gid());
                      sessionType = 2;
                      wasInCall = inCall;
                  }) != Taker::kItsLogin) {
        return;
    }
    // Already in a call: the stored media address and group change, but no new session is raised.
    if (!wasInCall) {
        raiseCallSession(login, rep.mediaip(), rep.mediaport(), false);
    }
}

void PttServer::onGroupUserStatusPush(uint64_t login, const std::string& body) {
    LOG(1) << "==========PTT_PKT_PUSH_GROUP_USER_STATUS_REQ==============";
    const auto push = parsed<ptt::PushGroupUserStatusReq>(body);
    bool countExceeds = false;
    // countExceeds is set when the push's count is larger than the list it carries. That is
    // logged, and the items are still shown.
    const auto items = groupUserStatuses(push, &countExceeds);
    if (countExceeds) {
        LOG(0) << "member status push counts " << push.userstatus().count() << " items but carries "
               << push.userstatus().list_size();
    }
    for (const auto& item : items) {
        LOG(1) << "status=" << item.status() << ", uid=" << item.uin() << ", gid=" << item.gid();
        const QString script =
            page::usingroupStaus(page::usg(item.uin()), 3, page::usg(item.status()));
        // One script per item. Each is dropped on the GUI thread if the login has ended by then.
        postToPageOf(login, [script] { return script; });
    }
    ptt::PushGroupUserStatusRep rep;
    fillBaseResponse(rep.mutable_baseresponse());
    rep.set_seq(push.seq());
    rep.set_uin(g_ownUin.load());
    // Sent without a login, so the push is acknowledged even when its scripts are dropped.
    sendRequest(PTT_PKT_PUSH_GROUP_USER_STATUS_REP, rep);
}

void PttServer::onSosPush(uint64_t login, const std::string& body) {
    LOG(1) << "=========sos============";
    const auto push = parsed<ptt::SosRecvRequest>(body);
    LOG(1) << push.DebugString();
    const QString open =
        page::openSos(push.time(), push.senduin(), static_cast<int32_t>(push.lat()),
                      static_cast<int32_t>(push.lon()));
    postToPageOf(login, [open] { return open; });
    ptt::SosRecvResponse rep;
    fillBaseResponse(rep.mutable_baseresponse());
    rep.set_recvuin(g_ownUin.load());
    sendRequest(PTT_PKT_SOS_RECV_REP, rep, login);
    const QString call = page::sosCall(push.senduin());
    // Runs on the GUI thread only if the login still lasts. alarmLogin_ then records the login the
    // alarm was started under.
    postToGuiOf(login, [this, login, call] {
        alarmLogin_ = login;
        startAlarm();
        runPage(call);
    });
}
