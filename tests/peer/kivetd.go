package main

import (
	"bytes"
	"errors"
	"net"
	"time"

	"golang.org/x/crypto/ssh"
)

// How the next registrations ("new_connection") are answered.
type regPolicy struct {
	mode    string // "ok" (payload: the tunnel list), "fail" (payload: the reason), "late", "never"
	payload []byte
	delay   time.Duration // "late": the pause before the answer given by the default policy
	count   int           // registrations this policy still applies to; 0: all of them
}

// recordedRequest is one global request the client sent, with the number of its connection.
type recordedRequest struct {
	name    string
	want    bool
	payload []byte
	conn    int
}

const defaultCapabilities = `{"ServerVersion":"kivetd-test","MonitoringVersion":0,"IPAddressesVersion":0}`

// kivetd is the management server's side of a session: registration, capabilities, pings,
// the record of what the client sent. Its fields are guarded by sshServer.mu.
type kivetd struct {
	reg          regPolicy // the policy now in force
	regDefault   regPolicy // what follows when a counted policy is used up
	caps         []byte    // put_capabilities payload after a registration; nil: none sent
	capsReplies  []string  // "1 <hex>" or "0 <hex>" per put_capabilities sent
	pingMode     string    // "ok" or "never"
	recorded     []recordedRequest
	conns        int // SSH connections authenticated
	regs         int // registrations answered with success
	authFailures int
	live         map[*ssh.ServerConn]bool
	raw          map[*ssh.ServerConn]net.Conn // the stream under each live connection
	registered   *ssh.ServerConn              // the connection registered last
}

func newKivetd() kivetd {
	ok := regPolicy{mode: "ok", payload: []byte("[]")}
	return kivetd{
		reg:        ok,
		regDefault: ok,
		caps:       []byte(defaultCapabilities),
		pingMode:   "ok",
		live:       map[*ssh.ServerConn]bool{},
		raw:        map[*ssh.ServerConn]net.Conn{},
	}
}

// globalRequests records every request of one connection at once and answers them in
// arrival order (SSH matches replies to requests by order, so one held answer holds the
// later ones too, as with a hung server).
func (s *sshServer) globalRequests(conn *ssh.ServerConn, num int, reqs <-chan *ssh.Request) {
	queue := make(chan *ssh.Request, 4096)
	done := make(chan struct{})
	go func() {
		conn.Wait()
		close(done)
	}()
	go func() {
		defer close(queue)
		// While a job stream of this connection is open, requests are taken without blocking
		// and recorded under mu in one step, so that one the library has queued is always
		// either recorded or still in reqs (a blocked receiver takes it over before it runs):
		// jobs.go places stream closes by that. Otherwise a blocking receive saves the polling.
		s.mu.Lock()
		wake := s.jobs.wakeFor(num)
		s.mu.Unlock()
		idle := time.Duration(0)
		for {
			s.mu.Lock()
			streaming := s.jobs.streaming[num] > 0
			s.mu.Unlock()
			var r *ssh.Request
			got, open := false, true
			if streaming {
				s.mu.Lock()
				select {
				case r, open = <-reqs:
					got = open
				default:
				}
				if got {
					s.record(num, r)
				}
				s.mu.Unlock()
			} else {
				select {
				case r, open = <-reqs:
					got = open
				case <-wake:
					continue
				}
				if got {
					s.mu.Lock()
					s.record(num, r)
					s.mu.Unlock()
				}
			}
			if !open {
				return
			}
			if !got {
				time.Sleep(idle)
				if idle < 2*time.Millisecond {
					idle += 50 * time.Microsecond
				}
				continue
			}
			idle = 0
			select {
			case queue <- r:
			case <-done:
			}
		}
	}()
	for r := range queue {
		switch r.Type {
		case "new_connection":
			s.register(conn, r, done)
		case "ping":
			s.mu.Lock()
			mode := s.pingMode
			s.mu.Unlock()
			if mode == "never" {
				<-done
				continue
			}
			r.Reply(true, nil)
		default:
			s.answerOther(r)
		}
	}
}

// record keeps one request of connection num; called under mu.
func (s *sshServer) record(num int, r *ssh.Request) {
	s.requests++
	s.lastRequest = &receivedRequest{r.Type, r.WantReply, r.Payload}
	s.recorded = append(s.recorded, recordedRequest{r.Type, r.WantReply, r.Payload, num})
	s.jobs.noteRequest(num, r)
	s.cond.Broadcast()
}

// register answers one "new_connection" by the policy in force and, after a success, sends
// put_capabilities.
func (s *sshServer) register(conn *ssh.ServerConn, r *ssh.Request, done <-chan struct{}) {
	s.mu.Lock()
	p := s.reg
	if p.count > 0 {
		s.reg.count--
		if s.reg.count == 0 {
			s.reg = s.regDefault
		}
	}
	tunnels := s.regDefault.payload
	s.mu.Unlock()

	switch p.mode {
	case "never":
		<-done
		return
	case "fail":
		r.Reply(false, p.payload)
		return
	case "late":
		select {
		case <-time.After(p.delay):
		case <-done:
			return
		}
		p.payload = tunnels
	}
	if err := r.Reply(true, p.payload); err != nil {
		return
	}
	s.mu.Lock()
	s.regs++
	s.registered = conn
	caps := s.caps
	s.cond.Broadcast()
	s.mu.Unlock()
	if caps != nil {
		go func() {
			ok, reply, err := conn.SendRequest("put_capabilities", true, caps)
			if err != nil {
				return
			}
			s.mu.Lock()
			s.capsReplies = append(s.capsReplies, answerText(ok, reply))
			s.cond.Broadcast()
			s.mu.Unlock()
		}()
	}
}

// waitFor blocks until cond holds (checked under mu) or the limit passes.
func (s *sshServer) waitFor(limit time.Duration, cond func() bool) bool {
	deadline := time.Now().Add(limit)
	// sync.Cond has no timed wait: a timer wakes the waiters at the deadline.
	t := time.AfterFunc(limit, func() {
		s.mu.Lock()
		s.cond.Broadcast()
		s.mu.Unlock()
	})
	defer t.Stop()
	s.mu.Lock()
	defer s.mu.Unlock()
	for !cond() {
		if !time.Now().Before(deadline) {
			return false
		}
		s.cond.Wait()
	}
	return true
}

// requestsNamed returns the recorded requests with this name (all of them for "*").
func (s *sshServer) requestsNamed(name string) []recordedRequest {
	var out []recordedRequest
	for _, r := range s.recorded {
		if name == "*" || r.name == name {
			out = append(out, r)
		}
	}
	return out
}

// sendServerRequest sends a request on the connection registered last (or the newest one)
// and gives up waiting for the answer after limit.
func (s *sshServer) sendServerRequest(name string, want bool, payload []byte, limit time.Duration) (bool, []byte, error) {
	s.mu.Lock()
	conn := s.registered
	if conn == nil || !s.live[conn] {
		conn = s.conn
	}
	s.mu.Unlock()
	if conn == nil {
		return false, nil, errors.New("no connection")
	}
	type answer struct {
		ok    bool
		reply []byte
		err   error
	}
	ch := make(chan answer, 1)
	go func() {
		ok, reply, err := conn.SendRequest(name, want, payload)
		ch <- answer{ok, reply, err}
	}()
	select {
	case a := <-ch:
		return a.ok, a.reply, a.err
	case <-time.After(limit):
		return false, nil, errors.New("timeout")
	}
}

// closeAll closes every live SSH connection.
func (s *sshServer) closeAll() {
	s.mu.Lock()
	var conns []*ssh.ServerConn
	for c := range s.live {
		conns = append(conns, c)
	}
	s.mu.Unlock()
	for _, c := range conns {
		c.Close()
	}
}

func answerText(ok bool, reply []byte) string {
	var b bytes.Buffer
	if ok {
		b.WriteString("1 ")
	} else {
		b.WriteString("0 ")
	}
	b.WriteString(hexOrDash(reply))
	return b.String()
}

// corrupt writes bytes that are no valid SSH packet under the newest connection, so the
// client's SSH layer fails.
func (s *sshServer) corrupt() error {
	s.mu.Lock()
	raw := s.raw[s.conn]
	s.mu.Unlock()
	if raw == nil {
		return errors.New("no connection")
	}
	_, err := raw.Write(bytes.Repeat([]byte{0x5a}, 64))
	return err
}
