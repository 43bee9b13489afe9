// The local stand-in page: signs in through the published object "webobj",
// drives talk and calls, and shows what the client reports. Every page
// function the client calls is also reported to the page's own server
// (POST /report) so tests can read what arrived.

"use strict";

let webobj = null;
let ownUin = 0;
let reportSeq = 0;

function $(id) { return document.getElementById(id); }

function report(entry) {
    entry.seq = ++reportSeq;
    fetch("/report", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(entry),
    }).catch(() => {});
}

// Shows one call from the client, written as the client wrote it.
function received(name, args) {
    const text = name + "(" + args.map(a => typeof a === "string" ? "'" + a + "'" : String(a))
        .join(",") + ")";
    const item = document.createElement("li");
    item.textContent = text;
    $("calls-log").prepend(item);
    report({ call: text, name: name, args: args });
}

// ---- page functions the client calls ---------------------------------------

// A talk started (state 1) or stopped (state 0); id 0: nobody.
function uschatStaus(id, kind, state) {
    received("uschatStaus", [id, kind, state]);
    const talk = $("talk");
    if (state === 1) {
        $("speaker").textContent = id === ownUin ? "me" : String(id);
    } else {
        $("speaker").textContent = "nobody";
        if (id === ownUin) talk.classList.remove("pressed");
    }
}

// kind 1: own state (2: back in the group); kind 2: the call's peer
// (1: the call ended); kind 3: a group member's status.
function usingroupStaus(id, kind, state) {
    received("usingroupStaus", [id, kind, state]);
    if (kind === 1 && state === 2) $("call-state").textContent = "none";
    if (kind === 2 && state === 1) $("call-state").textContent = "ended with " + id;
}

// Entered a group; an empty name and 0 mean the entry failed.
function againGroup(name, groupId) {
    received("againGroup", [name, groupId]);
    $("group-name").textContent = groupId ? name + " (" + groupId + ")" : "entry failed";
    setSignedIn(groupId !== 0);
}

function Open_SOS(zero, time, sendUin, lat, lon) {
    received("Open_SOS", [zero, time, sendUin, lat, lon]);
    $("sos-text").textContent = "SOS from " + sendUin + " at " +
        new Date(time * 1000).toLocaleString() + ", position " + lat + ", " + lon;
    $("sos").hidden = false;
}

function sosCall(sendUin) {
    received("sosCall", [sendUin]);
    $("sos").hidden = false;
}

// An incoming call from uin was answered.
function client2PC(uin) {
    received("client2PC", [uin]);
    $("call-state").textContent = "in a call with " + uin;
}

function js_download_file_done(result) {
    received("js_download_file_done", [result]);
}

function multiLogined() {
    received("multiLogined", []);
    $("me").textContent = "signed in elsewhere";
    setSignedIn(false);
}

// ---- what the user does -----------------------------------------------------

function setSignedIn(on) {
    for (const id of ["talk", "call", "hang", "group-call", "group-close"]) {
        $(id).disabled = !on;
    }
}

function number(id) { return parseInt($(id).value, 10) || 0; }

function signIn() {
    ownUin = number("uin");
    const groupId = number("groupid");
    $("me").textContent = String(ownUin);
    $("group-name").textContent = "entering " + groupId;
    webobj.I_InitializeOcx(ownUin, groupId);
}

function wireTalkButton() {
    const talk = $("talk");
    let pressed = false;
    const press = () => {
        if (pressed || talk.disabled) return;
        pressed = true;
        talk.classList.add("pressed");
        webobj.m_record_insome();
    };
    const release = () => {
        if (!pressed) return;
        pressed = false;
        talk.classList.remove("pressed");
        webobj.m_record_out();
    };
    talk.addEventListener("pointerdown", press);
    talk.addEventListener("pointerup", release);
    talk.addEventListener("pointerleave", release);
    talk.addEventListener("pointercancel", release);
    talk.addEventListener("keydown", e => { if (e.key === " " && !e.repeat) press(); });
    talk.addEventListener("keyup", e => { if (e.key === " ") release(); });
}

function wireButtons() {
    $("signin-button").addEventListener("click", signIn);
    wireTalkButton();
    $("call").addEventListener("click", () => {
        $("call-state").textContent = "calling " + number("peer");
        webobj.m_record_inone(ownUin, number("peer"));
    });
    $("hang").addEventListener("click", () => webobj.m_hang(0, 0));
    $("group-call").addEventListener("click", () => {
        $("call-state").textContent = "calling " + $("members").value;
        webobj.m_temp_group_call(ownUin, $("members").value);
    });
    $("group-close").addEventListener("click", () => webobj.m_temp_group_close(ownUin));
    $("stop-alarm").addEventListener("click", () => {
        webobj.m_StopPlayWarn();
        $("sos").hidden = true;
    });
}

window.addEventListener("load", () => {
    wireButtons();
    if (typeof qt === "undefined" || !qt.webChannelTransport) {
        $("link").textContent = "no client (open this page in the client)";
        return;
    }
    new QWebChannel(qt.webChannelTransport, channel => {
        webobj = channel.objects.webobj;
        $("link").textContent = "connected";
        $("link").className = "on";
        report({ event: "ready" });
    });
});
