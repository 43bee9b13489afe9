#include "ptt/ptt_server.h"

#include <QMediaPlayer>
#include <QMediaPlaylist>
#include <QCoreApplication>
#include <QEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include "base/logger.h"
#include "base/task_thread.h"
#include "base/utils.h"
#include "net/event_loop.h"
#include "net/http_access_manager.h"
#include "net/net_address.h"
#include "net/socket_util.h"
#include "net/udp_socket.h"
#include "protocal_msg_talkmeeting.pb.h"
#include "ptt/packet.h"
#include "ptt/recording_downloads.h"

std::atomic<uint32_t> g_ownUin{0};

namespace {
constexpr uint16_t kSignalPort = 22346;
constexpr int kStopLoop = 1;
}  // namespace

PttServer::PttServer(const QString& address, VoiceLink* voice, QObject* parent)
    : QObject(parent),
      serverAddress(address),
      // Not an IPv4 address: 0.0.0.0, which no datagram comes from.
      serverPeer_(NetAddress(address.toStdString(), kSignalPort).toSockaddr()),
      voice_(voice) {
    if (!voice_) {
        nullVoice_ = std::make_unique<NullVoiceLink>();
        voice_ = nullVoice_.get();
    }

    alarmPlayer = new QMediaPlayer;
    alarmPlaylist = new QMediaPlaylist;
    alarmPlaylist->addMedia(QMediaContent(QUrl("sos.wav")));
    alarmPlayer->setPlaylist(alarmPlaylist);
    alarmPlaylist->setPlaybackMode(QMediaPlaylist::CurrentItemInLoop);

    netManager = new HttpAccessManager(this);
    connect(netManager, &QNetworkAccessManager::finished, this, &PttServer::replyHttpFinished);

    speakTimer = new QTimer;
    connect(speakTimer, &QTimer::timeout, this, &PttServer::TimerSpeak);
    connect(this, &PttServer::sendSpeakStatus, this, &PttServer::handleSpeak);

    apiThread = new TaskThread;
    apiThread->syncInvoke([] { setThreadName("api_thread"); });
    heartbeatTimer = apiThread->createTimer([this] { heartbeatTick(); });

    voice_->startScheduler(this);

    downloads_ = std::make_unique<RecordingDownloads>(RecordingDownloads::Options{});

    // Last: the network thread dispatches from its first datagram on, and
    // the dispatcher reaches everything created above.
    initNetwork();
}

PttServer::~PttServer() {
    // A download under way is abandoned, and batches still queued end at
    // once, rather than holding up the client's end.
    downloads_.reset();
    setUserStatus(0);
    // The login ends quietly: its work on "api_thread" stops waiting for
    // replies (they stop coming with the network thread) and sends nothing
    // more, so the threads below are joined at once.
    {
        std::lock_guard<std::mutex> gate(loginGate_);
        std::lock_guard<std::mutex> lock(stateLock);
        signedIn = false;
        ++loginNumber_;
    }
    loginChanged_.notify_all();
    if (netThread) {
        running = false;
        const int quit = kStopLoop;
        sock_send(wakeFds[1], reinterpret_cast<const char*>(&quit), sizeof quit);
        netThread->join();
        delete netThread;
        netThread = nullptr;
        eventLoop->freeWatcher(wakeWatcher);
        wakeWatcher = nullptr;
        sock_close(wakeFds[0]);
        sock_close(wakeFds[1]);
        wakeFds[0] = wakeFds[1] = -1;
    }
    // After the network thread: a sign-out there posts a stop of this timer.
    apiThread->deleteTimer(heartbeatTimer);
    heartbeatTimer = nullptr;
    voice_->stopScheduler();
    // "api_thread" still sends (heartbeat, group entry) until it is joined,
    // so it goes before the socket it sends through.
    delete apiThread;
    delete udpSocket;
    delete eventLoop;
    delete speakTimer;
    delete alarmPlayer;
    delete alarmPlaylist;
}

void PttServer::initNetwork() {
    delete udpSocket;
    udpSocket = nullptr;
    delete eventLoop;
    eventLoop = new EventLoop;

    // Without the socket, or without the pair that stops the thread, the
    // client runs offline: no network thread, and requests are dropped.
    const int fd = sock_udp(1);
    if (fd < 0) {
        LOG(3) << "signalling socket cannot be created: " << strerror(errno) << ", offline";
        return;
    }
    if (sock_bind(fd, "0.0.0.0", 0) != 0) {
        LOG(3) << "signalling socket cannot be bound: " << strerror(errno) << ", offline";
        sock_close(fd);
        return;
    }
    if (sock_pair(wakeFds) != 0) {
        LOG(3) << "network thread's wake-up pair cannot be created: " << strerror(errno)
               << ", offline";
        sock_close(fd);
        return;
    }
    sock_set_nonblock(fd, 1);
    (void)sock_option_stub(fd);
    (void)sock_set_nodelay(fd, 1);
    udpSocket = new UdpSocket(eventLoop, fd);
    udpSocket->signalRead.connect(this, &PttServer::onRecv);

    wakeWatcher = eventLoop->newWatcher(&PttServer::ptt_pipe_iocb, this);
    eventLoop->watchCommandPair(wakeWatcher, wakeFds[0]);
    running = true;
    netThread = new std::thread([this] { netThreadMain(); });
}

void PttServer::netThreadMain() {
    // Unnamed, but ours: a crash dump is written even when it overflows.
    useThreadSignalStack();
    while (running) {
        eventLoop->run();
    }
}

void PttServer::ptt_pipe_iocb(EventLoop* loop, IoWatcher*, int fd, int, void*) {
    int value = 0;
    if (sock_recv(fd, reinterpret_cast<char*>(&value), sizeof value) == sizeof value &&
        value == kStopLoop) {
        LOG(1) << "ptt_pipe_iocb, quit";
        loop->stop();
    }
}

void PttServer::onRecv(UdpSocket*, const char* data, uint64_t len, const NetAddress& from) {
    // A server behind any address translation answers from the address it
    // was sent to; anyone else who reaches the port is not the server.
    if (from != serverPeer_) {
        switch (strangers_.note(from, nowMs())) {
            case SenderLog::Verdict::kLog:
                LOG(3) << "signalling datagrams from " << from.toString()
                       << " dropped: not the signalling server " << serverPeer_.toString();
                break;
            case SenderLog::Verdict::kOverflow:
                LOG(3) << "signalling datagrams from more senders dropped: not the signalling "
                          "server "
                       << serverPeer_.toString() << " (not logged one by one for a minute)";
                break;
            case SenderLog::Verdict::kQuiet:
                break;
        }
        return;
    }
    handlePacket(data, static_cast<size_t>(len));
}

uint16_t PttServer::localPort() const {
    return udpSocket ? sock_local_port(udpSocket->fd()) : 0;
}

BaseRequest* PttServer::makeBase(std::string session_Key) {
    auto* base = new BaseRequest;
    fillBaseRequest(base, session_Key, g_ownUin.load());
    return base;
}

BaseRequest* PttServer::makeBase() { return makeBase("0"); }

std::optional<std::string> PttServer::datagramOf(int cmd, const std::string& body) const {
    std::string datagram;
    if (!framePacket(static_cast<uint32_t>(cmd), body, datagram)) {
        LOG(3) << "request " << cmd << " of " << body.size()
               << " bytes does not fit one datagram, not sent";
        return std::nullopt;
    }
    if (!udpSocket) {
        LOG(3) << "request " << cmd << " not sent: no signalling socket";
        return std::nullopt;
    }
    return datagram;
}

int PttServer::makePackandSend(std::string buff, int groupActionCmd) {
    if (const auto datagram = datagramOf(groupActionCmd, buff)) {
        udpSocket->sendTo(datagram->data(), datagram->size(), serverPeer_);
    }
    return 0;
}

void PttServer::sendRequest(int cmd, const google::protobuf::Message& msg,
                            std::optional<uint64_t> login) {
    std::string body;
    serializeBody(msg, body);
    // Framed first: a request that cannot go out is awaited by nobody.
    const auto datagram = datagramOf(cmd, body);
    if (!datagram) {
        return;
    }
    const bool awaited = AwaitedReplies::awaits(static_cast<uint32_t>(cmd));
    if (login) {
        seam(Seam::kLoginRequest, cmd);
    } else if (!awaited) {
        udpSocket->sendTo(datagram->data(), datagram->size(), serverPeer_);
        return;
    }
    std::lock_guard<std::mutex> gate(loginGate_);
    bool lasts;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // Every sign-in and sign-out renumbers the login: a number that
        // still stands is a login that lasts (work is numbered only when
        // signed in).
        lasts = !login || loginNumber_ == *login;
        // Noted before it goes out: its reply may be read at once.
        if (lasts && awaited && signedIn) {
            awaited_.asked(loginNumber_, static_cast<uint32_t>(cmd), clockNow());
        }
    }
    if (!lasts) {
        LOG(1) << "request " << cmd << " not sent: the login it belongs to has ended";
        return;
    }
    if (login) {
        seam(Seam::kLoginRequestSend, cmd);
    }
    udpSocket->sendTo(datagram->data(), datagram->size(), serverPeer_);
}

void PttServer::setSeamForTest(std::function<void(Seam, int)> seam) {
    auto shared = seam ? std::make_shared<const std::function<void(Seam, int)>>(std::move(seam))
                       : nullptr;
    std::lock_guard<std::mutex> lock(seamLock_);
    seam_ = std::move(shared);
}

void PttServer::seam(Seam where, int detail) {
    std::shared_ptr<const std::function<void(Seam, int)>> seam;
    {
        std::lock_guard<std::mutex> lock(seamLock_);
        seam = seam_;
    }
    if (seam) {
        (*seam)(where, detail);
    }
}

void PttServer::postToApiThreadForTest(std::function<void()> task) {
    apiThread->post(std::move(task));
}

std::string PttServer::currentKey() const {
    std::lock_guard<std::mutex> lock(stateLock);
    return sessionKey;
}

int64_t PttServer::clockNow() const { return nowMs() + clockShiftMs_.load(); }

void PttServer::setPageRunner(PageScriptRunner runner) { pageRunner_ = std::move(runner); }

void PttServer::runPage(const QString& script) {
    if (pageRunner_) {
        pageRunner_(script);
    } else {
        LOG(0) << "page: " << script.toStdString();
    }
}

namespace {
// Wakes the GUI thread to run what other threads posted; carries no data
// itself, the work travels through postedLock_.
const QEvent::Type kRunPosted = static_cast<QEvent::Type>(QEvent::registerEventType());
}  // namespace

void PttServer::postToGui(std::function<void()> work) {
    if (QThread::currentThread() == thread()) {
        work();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(postedLock_);
        posted_.push_back(std::move(work));
    }
    QCoreApplication::postEvent(this, new QEvent(kRunPosted));
}

void PttServer::customEvent(QEvent*) {
    // The only custom events are our wake-ups, and the event itself carries
    // nothing (it is not even read: its memory is Qt's). Runs everything
    // posted so far, in order; later wake-ups find the queue already drained.
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(postedLock_);
            if (posted_.empty()) {
                return;
            }
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        work();
    }
}

void PttServer::postToPage(std::function<QString()> makeScript) {
    postToGui([this, makeScript = std::move(makeScript)] { runPage(makeScript()); });
}

void PttServer::postToGuiOf(uint64_t login, std::function<void()> work) {
    postToGui([this, login, work = std::move(work)] {
        if (loginLasts(login)) {
            work();
        }
    });
}

void PttServer::postToPageOf(uint64_t login, std::function<QString()> makeScript) {
    postToGuiOf(login, [this, makeScript = std::move(makeScript)] { runPage(makeScript()); });
}

void PttServer::setSpeaker(int id, int state) {
    {
        std::lock_guard<std::mutex> lock(stateLock);
        speakerId = id;
        speakState = state;
    }
    Q_EMIT sendSpeakStatus();
}

void PttServer::setSpeakState(int state) {
    {
        std::lock_guard<std::mutex> lock(stateLock);
        speakState = state;
    }
    Q_EMIT sendSpeakStatus();
}

PttServer::CallState PttServer::callState() const {
    std::lock_guard<std::mutex> lock(stateLock);
    return CallState{inCall,         sessionType,   peerUin,        callGroupId,
                     callMediaIp,    callMediaPort, currentGroupId, groupName,
                     sessionKey,     joinConfirmed, currentSession != nullptr, signedIn,
                     groupMediaIp,   groupMediaPort};
}

bool PttServer::alarmPlaying() const {
    std::lock_guard<std::mutex> lock(stateLock);
    return alarmOn;
}

void PttServer::startAlarm() {
    {
        std::lock_guard<std::mutex> lock(stateLock);
        alarmOn = true;
    }
    alarmPlayer->play();
}

void PttServer::stopAlarm() {
    {
        std::lock_guard<std::mutex> lock(stateLock);
        alarmOn = false;
    }
    alarmPlayer->stop();
}

void PttServer::raiseCallSession(uint64_t login, uint32_t ip, uint32_t port, bool engross) {
    const uint16_t mediaPort = static_cast<uint16_t>(port & 0xFFFF);
    std::lock_guard<std::mutex> change(sessionChange_);
    if (!loginLasts(login)) {
        LOG(1) << "no voice session raised: the login it was for has ended";
        return;
    }
    const uint32_t own = g_ownUin.load();
    releaseSessionsLocked(own);
    auto session = voice_->raiseSession(own, ip, mediaPort, engross);
    bool keep;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        // A sign-out meanwhile released nothing yet: it waits for this step.
        keep = loginLastsLocked(login);
        if (keep) {
            currentSession = session;
            sessionUin_ = own;
        }
    }
    if (!keep) {
        voice_->releaseSession(own);
        return;
    }
    if (session) {
        session->start_HeartBeat(ip, mediaPort, own);
    }
}

void PttServer::releaseSessionsLocked(uint32_t own) {
    std::optional<uint32_t> raisedUnder;
    {
        std::lock_guard<std::mutex> lock(stateLock);
        currentSession.reset();
        raisedUnder.swap(sessionUin_);
    }
    voice_->releaseSession(own);
    if (raisedUnder && *raisedUnder != own) {
        voice_->releaseSession(*raisedUnder);
    }
}
