package main

import (
	"bytes"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"

	"golang.org/x/crypto/ssh"
)

// replyPolicy says how the client's global requests are answered.
type replyPolicy struct {
	mode    string // "ok", "fail", "echo" or "hold"
	payload []byte
}

type receivedRequest struct {
	name    string
	want    bool
	payload []byte
}

type openedChannel struct {
	typ   string
	extra []byte
}

// serverChannel is a channel the tests address by number.
// stream is an SSH channel or a plain TCP connection the tests address by number.
type stream interface {
	io.ReadWriteCloser
	CloseWrite() error
}

type serverChannel struct {
	ch      stream
	written int64 // bytes written by a "source" command, updated atomically

	umu   sync.Mutex // guards codec
	codec *udpCodec  // made by the first UDP command on the channel
}

type sshServer struct {
	mu          sync.Mutex // guards every field below
	config      *ssh.ServerConfig
	cond        *sync.Cond
	conn        *ssh.ServerConn
	policy      replyPolicy
	held        []*ssh.Request
	lastRequest *receivedRequest
	requests    int
	lastOpen    *openedChannel
	rejectCode  ssh.RejectionReason
	rejectMsg   string
	channels    map[int]*serverChannel
	nextID      int
	kivetd      // registration protocol state, under mu as well
	jobs        jobState
	uploads     uploadState
}

func newSSHServer(signer ssh.Signer, user, password string, rekeyBytes uint64) *sshServer {
	s := &sshServer{
		policy:     replyPolicy{mode: "ok"},
		rejectCode: ssh.Prohibited,
		rejectMsg:  "unsupported channel type",
		channels:   map[int]*serverChannel{},
		kivetd:     newKivetd(),
		jobs:       newJobState(),
	}
	s.cond = sync.NewCond(&s.mu)
	s.config = &ssh.ServerConfig{
		PasswordCallback: func(c ssh.ConnMetadata, pass []byte) (*ssh.Permissions, error) {
			if c.User() == user && string(pass) == password {
				return nil, nil
			}
			s.mu.Lock()
			s.authFailures++
			s.mu.Unlock()
			return nil, errors.New("password rejected")
		},
	}
	s.config.RekeyThreshold = rekeyBytes
	s.config.AddHostKey(signer)
	return s
}

func (s *sshServer) serve(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go s.handle(c)
	}
}

// setCiphers pins the ciphers later connections may negotiate (nil: the library's default).
func (s *sshServer) setCiphers(names []string) {
	s.mu.Lock()
	defer s.mu.Unlock()
	c := *s.config
	c.Ciphers = names
	s.config = &c
}

func (s *sshServer) handle(c net.Conn) {
	s.mu.Lock()
	config := s.config
	s.mu.Unlock()
	conn, chans, reqs, err := ssh.NewServerConn(c, config)
	if err != nil {
		log.Printf("handshake: %v", err)
		c.Close()
		return
	}
	s.mu.Lock()
	s.conn = conn
	s.conns++
	num := s.conns
	s.live[conn] = true
	s.raw[conn] = c
	s.cond.Broadcast()
	s.mu.Unlock()
	go s.globalRequests(conn, num, reqs)
	ci := &connInfo{num: num, reqs: reqs}
	opens := 0
	for nc := range chans {
		go s.clientChannel(nc, ci, opens)
		opens++
	}
	conn.Wait()
	s.mu.Lock()
	delete(s.live, conn)
	delete(s.raw, conn)
	if s.conn == conn {
		s.conn = nil
	}
	s.cond.Broadcast()
	s.mu.Unlock()
}

func (s *sshServer) current() (*ssh.ServerConn, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.conn == nil {
		return nil, errors.New("no connection")
	}
	return s.conn, nil
}

func (s *sshServer) waitConn() {
	s.mu.Lock()
	defer s.mu.Unlock()
	for s.conn == nil {
		s.cond.Wait()
	}
}

// answerOther answers a request that is neither a registration nor a ping, by the policy
// set with the "reply" command.
func (s *sshServer) answerOther(r *ssh.Request) {
	s.mu.Lock()
	p := s.policy
	if p.mode == "hold" {
		s.held = append(s.held, r)
	}
	s.mu.Unlock()
	switch p.mode {
	case "ok":
		r.Reply(true, p.payload)
	case "fail":
		r.Reply(false, p.payload)
	case "echo":
		r.Reply(true, r.Payload)
	}
}

// clientChannel serves channels the client opens: "echo", "sink", "source" (extra data:
// decimal byte count), "session" with the "sftp" subsystem, the job streams "stdout" and
// "stderr" (jobs.go); other types are rejected with the configured reason and message.
// index counts the channel opens of the connection from 0.
func (s *sshServer) clientChannel(nc ssh.NewChannel, ci *connInfo, index int) {
	s.mu.Lock()
	s.lastOpen = &openedChannel{nc.ChannelType(), nc.ExtraData()}
	code, msg := s.rejectCode, s.rejectMsg
	s.mu.Unlock()
	typ := nc.ChannelType()
	switch {
	case typ == "stdout", typ == "stderr":
		s.acceptStream(nc, ci, index)
		return
	case typ == "echo", typ == "sink", typ == "source", typ == "session":
	default:
		nc.Reject(code, msg)
		return
	}
	ch, reqs, err := nc.Accept()
	if err != nil {
		return
	}
	switch typ {
	case "echo":
		go ssh.DiscardRequests(reqs)
		io.Copy(ch, ch)
		ch.CloseWrite()
		ch.Close()
	case "sink":
		go ssh.DiscardRequests(reqs)
		io.Copy(io.Discard, ch)
		ch.Close()
	case "source":
		go ssh.DiscardRequests(reqs)
		n, _ := strconv.ParseInt(string(nc.ExtraData()), 10, 64)
		io.CopyN(ch, pattern{}, n)
		ch.CloseWrite()
		ch.Close()
	case "session":
		for r := range reqs {
			if r.Type == "subsystem" && len(r.Payload) >= 4 && string(r.Payload[4:]) == "sftp" {
				r.Reply(true, nil)
				go func() {
					s.sftpServe(ch)
					ch.Close()
				}()
				continue
			}
			r.Reply(false, nil)
		}
	}
}

// pattern yields the bytes 0, 1, ..., 255, 0, ...
type pattern struct{}

func (pattern) Read(p []byte) (int, error) {
	for i := range p {
		p[i] = byte(i)
	}
	return len(p), nil
}

func (s *sshServer) sendRequest(name string, want bool, payload []byte) (bool, []byte, error) {
	conn, err := s.current()
	if err != nil {
		return false, nil, err
	}
	return conn.SendRequest(name, want, payload)
}

func (s *sshServer) openChannel(typ string, extra []byte) (int, error) {
	conn, err := s.current()
	if err != nil {
		return 0, err
	}
	ch, reqs, err := conn.OpenChannel(typ, extra)
	if err != nil {
		return 0, err
	}
	go ssh.DiscardRequests(reqs)
	s.mu.Lock()
	defer s.mu.Unlock()
	s.nextID++
	s.channels[s.nextID] = &serverChannel{ch: ch}
	return s.nextID, nil
}

// dial connects to a loopback TCP port and keeps the connection as a numbered stream.
func (s *sshServer) dial(port string) (int, error) {
	c, err := net.Dial("tcp", net.JoinHostPort("127.0.0.1", port))
	if err != nil {
		return 0, err
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	s.nextID++
	s.channels[s.nextID] = &serverChannel{ch: c.(*net.TCPConn)}
	return s.nextID, nil
}

func (s *sshServer) channel(id string) (*serverChannel, error) {
	n, err := strconv.Atoi(id)
	if err != nil {
		return nil, err
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	c, ok := s.channels[n]
	if !ok {
		return nil, fmt.Errorf("no channel %d", n)
	}
	return c, nil
}

// source writes n pattern bytes in the background, counting what the window let through.
func (c *serverChannel) source(n int64) {
	go func() {
		buf := make([]byte, 16*1024)
		pattern{}.Read(buf)
		for n > 0 {
			chunk := int64(len(buf))
			if chunk > n {
				chunk = n
			}
			w, err := c.ch.Write(buf[:chunk])
			atomic.AddInt64(&c.written, int64(w))
			if err != nil {
				return
			}
			n -= int64(w)
		}
		c.ch.CloseWrite()
	}()
}

func (c *serverChannel) readN(n int) ([]byte, error) {
	var b bytes.Buffer
	_, err := io.CopyN(&b, c.ch, int64(n))
	if err == io.EOF {
		err = nil
	}
	return b.Bytes(), err
}

func describeOpenError(err error) string {
	var oe *ssh.OpenChannelError
	if errors.As(err, &oe) {
		msg := "-"
		if oe.Message != "" {
			msg = fmt.Sprintf("%x", oe.Message)
		}
		return fmt.Sprintf("reject %d %s", uint32(oe.Reason), msg)
	}
	return strings.ReplaceAll(err.Error(), "\n", " ")
}
