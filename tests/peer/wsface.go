package main

import (
	"crypto/tls"
	"errors"
	"io"
	"net"
	"net/http"
	"strconv"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

// front is the server's listening side: plain SSH over TCP, or SSH carried in WebSocket
// binary messages behind an HTTP (or HTTPS) upgrade endpoint. It can be taken down and
// brought up again on the same address.
type front struct {
	ssh     *sshServer
	addr    string // fixed after the first listen
	ws      bool
	tls     *tls.Config
	hostile *hostile

	mu            sync.Mutex // guards the fields below
	ln            net.Listener
	upgradeStatus int    // 101 upgrades; anything else is answered with that status
	via           string // a "Via" header on every HTTP answer when not empty
	httpRequests  map[string]int
	lastUpgrade   http.Header
}

func (f *front) listen() error {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.ln != nil {
		return errors.New("already listening")
	}
	ln, err := net.Listen("tcp", f.addr)
	if err != nil {
		return err
	}
	f.addr = ln.Addr().String()
	ln = &hostileListener{Listener: ln, h: f.hostile, ssh: f.ssh, ws: f.ws}
	if f.tls != nil {
		ln = tls.NewListener(ln, f.tls)
	}
	f.ln = ln
	if f.ws {
		srv := &http.Server{Handler: http.HandlerFunc(f.serveHTTP), ReadHeaderTimeout: 10 * time.Second,
			ConnContext: hostileConnContext}
		go srv.Serve(ln)
	} else {
		go f.ssh.serve(ln)
	}
	return nil
}

// down stops listening and ends the connections of the server.
func (f *front) down() {
	f.mu.Lock()
	ln := f.ln
	f.ln = nil
	f.mu.Unlock()
	if ln != nil {
		ln.Close()
	}
	f.ssh.closeAll()
	f.hostile.closeAll()
}

func (f *front) port() int {
	_, p, _ := net.SplitHostPort(f.addr)
	n, _ := strconv.Atoi(p)
	return n
}

var upgrader = websocket.Upgrader{
	Subprotocols:    []string{"kivet-v1"},
	ReadBufferSize:  32 * 1024,
	WriteBufferSize: 32 * 1024,
	CheckOrigin:     func(*http.Request) bool { return true },
}

func (f *front) serveHTTP(w http.ResponseWriter, r *http.Request) {
	f.mu.Lock()
	f.httpRequests[r.Method]++
	status, via := f.upgradeStatus, f.via
	if websocket.IsWebSocketUpgrade(r) {
		f.lastUpgrade = r.Header.Clone()
		f.lastUpgrade.Set("Host", r.Host)
	}
	f.mu.Unlock()
	if via != "" {
		w.Header().Set("Via", via)
	}
	if !websocket.IsWebSocketUpgrade(r) || status != http.StatusSwitchingProtocols {
		if status == http.StatusSwitchingProtocols {
			status = http.StatusOK
		}
		w.WriteHeader(status)
		if r.Method != http.MethodHead {
			io.WriteString(w, "kivetd test server\n")
		}
		return
	}
	var hdr http.Header
	if via != "" {
		hdr = http.Header{"Via": {via}}
	}
	c, err := upgrader.Upgrade(w, r, hdr)
	if err != nil {
		return
	}
	if mode := hostileModeOf(r.Context()); mode != "" {
		f.hostile.serveUpgraded(mode, c, f.ssh)
		return
	}
	f.ssh.handle(&wsNetConn{ws: c})
}

// wsNetConn carries a byte stream over WebSocket binary messages: each Write is one
// message, Read drains messages in order.
type wsNetConn struct {
	ws     *websocket.Conn
	reader io.Reader // the message being read, nil between messages
	wmu    sync.Mutex
}

func (c *wsNetConn) Read(p []byte) (int, error) {
	for {
		if c.reader == nil {
			_, r, err := c.ws.NextReader()
			if err != nil {
				return 0, err
			}
			c.reader = r
		}
		n, err := c.reader.Read(p)
		if err == io.EOF {
			c.reader = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsNetConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if err := c.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsNetConn) Close() error                       { return c.ws.Close() }
func (c *wsNetConn) LocalAddr() net.Addr                { return c.ws.LocalAddr() }
func (c *wsNetConn) RemoteAddr() net.Addr               { return c.ws.RemoteAddr() }
func (c *wsNetConn) SetDeadline(t time.Time) error      { return c.ws.UnderlyingConn().SetDeadline(t) }
func (c *wsNetConn) SetReadDeadline(t time.Time) error  { return c.ws.SetReadDeadline(t) }
func (c *wsNetConn) SetWriteDeadline(t time.Time) error { return c.ws.SetWriteDeadline(t) }
