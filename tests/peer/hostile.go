package main

import (
	"bufio"
	"context"
	"crypto/rand"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"io"
	"net"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

// Hostile modes: a server that stops answering (or answers too slowly, or resets) in one
// phase of the client's connection attempt. A mode applies to connections accepted after it
// was set; connections already open keep what they had.
var hostileModes = map[string]bool{
	"":               true,
	"silent-tcp":     true, // accept TCP, never answer
	"silent-upgrade": true, // answer the upgrade with 101, then send nothing
	"ident-stop":     true, // then the SSH identification line, then nothing
	"kex-stop":       true, // then also an unencrypted KEXINIT, then nothing
	"trickle":        true, // the normal SSH server, its writes dripped one byte a second
	"reset-upgrade":  true, // answer the upgrade, then reset the TCP connection
	"proxy-silent":   true, // an HTTP CONNECT proxy that reads the request and never answers
}

const hostileIdent = "SSH-2.0-kivetd-hostile\r\n"

type hostile struct {
	mu    sync.Mutex // guards the fields below
	cond  *sync.Cond
	mode  string
	held  int               // connections that reached the point where their mode holds them
	conns map[net.Conn]bool // open connections a mode took, closed by closeAll
}

func newHostile() *hostile {
	h := &hostile{conns: map[net.Conn]bool{}}
	h.cond = sync.NewCond(&h.mu)
	return h
}

func (h *hostile) set(mode string) error {
	if mode == "off" {
		mode = ""
	}
	if !hostileModes[mode] {
		return errors.New("unknown hostile mode " + mode)
	}
	h.mu.Lock()
	h.mode = mode
	h.mu.Unlock()
	return nil
}

func (h *hostile) current() string {
	h.mu.Lock()
	defer h.mu.Unlock()
	return h.mode
}

// reached counts a connection that is now where its mode holds it.
func (h *hostile) reached() {
	h.mu.Lock()
	h.held++
	h.cond.Broadcast()
	h.mu.Unlock()
}

// waitFor waits until cond (called under mu) holds, or the limit passed.
func (h *hostile) waitFor(limit time.Duration, cond func() bool) bool {
	// The deadline comes first, so the timer's wake-up finds it passed.
	deadline := time.Now().Add(limit)
	t := time.AfterFunc(limit, func() {
		h.mu.Lock()
		h.cond.Broadcast()
		h.mu.Unlock()
	})
	defer t.Stop()
	h.mu.Lock()
	defer h.mu.Unlock()
	for !cond() && time.Now().Before(deadline) {
		h.cond.Wait()
	}
	return cond()
}

// waitHeld waits until n connections were held in all.
func (h *hostile) waitHeld(n int, limit time.Duration) bool {
	return h.waitFor(limit, func() bool { return h.held >= n })
}

// waitOpen waits until at most n of the connections a mode took are still open.
func (h *hostile) waitOpen(n int, limit time.Duration) bool {
	return h.waitFor(limit, func() bool { return len(h.conns) <= n })
}

func (h *hostile) track(c net.Conn) {
	h.mu.Lock()
	h.conns[c] = true
	h.cond.Broadcast()
	h.mu.Unlock()
}

func (h *hostile) untrack(c net.Conn) {
	h.mu.Lock()
	delete(h.conns, c)
	h.cond.Broadcast()
	h.mu.Unlock()
}

// closeAll ends the connections the modes hold (the listener went down).
func (h *hostile) closeAll() {
	h.mu.Lock()
	conns := h.conns
	h.conns = map[net.Conn]bool{}
	h.cond.Broadcast()
	h.mu.Unlock()
	for c := range conns {
		c.Close()
	}
}

// hostileConn is a connection accepted while a mode was set; the mode travels with it to
// the upgrade handler.
type hostileConn struct {
	net.Conn
	mode string
}

type hostileCtxKey struct{}

// hostileConnContext hands the mode of an accepted connection to its HTTP requests.
func hostileConnContext(ctx context.Context, c net.Conn) context.Context {
	if tc, ok := c.(*tls.Conn); ok {
		c = tc.NetConn()
	}
	if hc, ok := c.(*hostileConn); ok {
		return context.WithValue(ctx, hostileCtxKey{}, hc.mode)
	}
	return ctx
}

func hostileModeOf(ctx context.Context) string {
	m, _ := ctx.Value(hostileCtxKey{}).(string)
	return m
}

// hostileListener takes the connections of the modes that act before HTTP (or, for plain
// SSH over TCP, of every mode) and passes the others on, marked with their mode.
type hostileListener struct {
	net.Listener
	h   *hostile
	ssh *sshServer
	ws  bool
}

func (l *hostileListener) Accept() (net.Conn, error) {
	for {
		c, err := l.Listener.Accept()
		if err != nil {
			return nil, err
		}
		mode := l.h.current()
		switch {
		case mode == "":
			return c, nil
		case mode == "silent-tcp" || mode == "proxy-silent" || !l.ws:
			go l.h.serve(mode, c, c, l.ssh)
		default:
			return &hostileConn{Conn: c, mode: mode}, nil
		}
	}
}

// serveUpgraded plays the mode on a connection whose upgrade was answered.
func (h *hostile) serveUpgraded(mode string, ws *websocket.Conn, ssh *sshServer) {
	h.serve(mode, ws.UnderlyingConn(), &wsNetConn{ws: ws}, ssh)
}

// serve plays the mode: raw is the network connection, stream the byte stream SSH would
// run on (the same for plain TCP).
func (h *hostile) serve(mode string, raw net.Conn, stream net.Conn, ssh *sshServer) {
	h.track(raw)
	defer h.untrack(raw)
	defer raw.Close()
	switch mode {
	case "silent-tcp", "silent-upgrade":
		h.reached()
	case "proxy-silent":
		if !readConnectRequest(raw) {
			return
		}
		h.reached()
	case "ident-stop", "kex-stop":
		if _, err := stream.Write([]byte(hostileIdent)); err != nil {
			return
		}
		if mode == "kex-stop" {
			if _, err := stream.Write(kexInitPacket()); err != nil {
				return
			}
		}
		h.reached()
	case "trickle":
		h.reached()
		t := &trickleConn{Conn: stream, done: make(chan struct{})}
		ssh.handle(t)
		t.Close()
		return
	case "reset-upgrade":
		// Under TLS too the socket itself goes, with no close_notify first.
		if tc := rawTCP(raw); tc != nil {
			tc.SetLinger(0)
			tc.Close()
		}
		h.reached()
		return
	}
	// Hold: read whatever the client sends, answer nothing, until it goes away.
	io.Copy(io.Discard, raw)
}

// readConnectRequest reads an HTTP request head; true when it was a CONNECT.
func readConnectRequest(c net.Conn) bool {
	r := bufio.NewReader(c)
	first, err := r.ReadString('\n')
	if err != nil {
		return false
	}
	for {
		line, err := r.ReadString('\n')
		if err != nil {
			return false
		}
		if strings.TrimRight(line, "\r\n") == "" {
			break
		}
	}
	return strings.HasPrefix(first, "CONNECT ")
}

func rawTCP(c net.Conn) *net.TCPConn {
	for {
		switch v := c.(type) {
		case *net.TCPConn:
			return v
		case *tls.Conn:
			c = v.NetConn()
		case *hostileConn:
			c = v.Conn
		default:
			return nil
		}
	}
}

// kexInitPacket is an unencrypted SSH_MSG_KEXINIT in the binary packet format
// (RFC 4253 §6, §7.1) offering algorithms the client supports.
func kexInitPacket() []byte {
	const msgKexInit = 20
	payload := []byte{msgKexInit}
	cookie := make([]byte, 16)
	rand.Read(cookie)
	payload = append(payload, cookie...)
	for _, list := range []string{
		"curve25519-sha256,ecdh-sha2-nistp256", // kex
		"ecdsa-sha2-nistp256",                  // host key
		"aes128-ctr,aes256-ctr", "aes128-ctr,aes256-ctr",
		"hmac-sha2-256", "hmac-sha2-256",
		"none", "none",
		"", "",
	} {
		payload = binary.BigEndian.AppendUint32(payload, uint32(len(list)))
		payload = append(payload, list...)
	}
	payload = append(payload, 0)          // first_kex_packet_follows
	payload = append(payload, 0, 0, 0, 0) // reserved
	// packet_length, padding_length, payload and padding make a multiple of 8 with at least
	// 4 bytes of padding.
	pad := 8 - (4+1+len(payload))%8
	if pad < 4 {
		pad += 8
	}
	pkt := binary.BigEndian.AppendUint32(nil, uint32(1+len(payload)+pad))
	pkt = append(pkt, byte(pad))
	pkt = append(pkt, payload...)
	return append(pkt, make([]byte, pad)...)
}

// trickleConn writes one byte a second; Close ends a write in progress.
type trickleConn struct {
	net.Conn
	once sync.Once
	done chan struct{}
}

func (c *trickleConn) Write(p []byte) (int, error) {
	for i := range p {
		if _, err := c.Conn.Write(p[i : i+1]); err != nil {
			return i, err
		}
		select {
		case <-time.After(time.Second):
		case <-c.done:
			return i + 1, net.ErrClosed
		}
	}
	return len(p), nil
}

func (c *trickleConn) Close() error {
	c.once.Do(func() { close(c.done) })
	return c.Conn.Close()
}
