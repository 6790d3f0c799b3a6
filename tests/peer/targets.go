package main

import (
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"fmt"
	"hash"
	"io"
	"net"
	"strconv"
	"sync"
)

// tcpTarget is a loopback TCP server the client's tunnels connect to:
//
//	echo       sends back what it reads
//	sink       reads and counts
//	source:N   writes N pseudo-random bytes (seed 1) and closes
//	close      closes each connection at once
//	stall      holds each connection open and never reads, until the server exits (a stuck receiver)
type tcpTarget struct {
	mode string
	n    int64
	ln   net.Listener

	mu       sync.Mutex // guards the fields below
	accepted int
	open     int
	received int64     // bytes read on all connections
	sum      hash.Hash // of the bytes read on the latest connection
	cond     *sync.Cond
}

type udpTarget struct {
	pc net.PacketConn

	mu        sync.Mutex
	datagrams int
	peers     map[string]bool
}

type targets struct {
	mu  sync.Mutex
	tcp map[int]*tcpTarget
	udp map[int]*udpTarget
}

func newTargets() *targets {
	return &targets{tcp: map[int]*tcpTarget{}, udp: map[int]*udpTarget{}}
}

func (ts *targets) startTCP(mode string) (int, error) {
	t := &tcpTarget{mode: mode, sum: sha256.New()}
	t.cond = sync.NewCond(&t.mu)
	if m, n, ok := cut(mode, ":"); ok {
		v, err := strconv.ParseInt(n, 10, 64)
		if err != nil {
			return 0, err
		}
		t.mode, t.n = m, v
	}
	switch t.mode {
	case "echo", "sink", "source", "close", "stall":
	default:
		return 0, fmt.Errorf("unknown target %q", mode)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	t.ln = ln
	port := ln.Addr().(*net.TCPAddr).Port
	ts.mu.Lock()
	ts.tcp[port] = t
	ts.mu.Unlock()
	go t.serve()
	return port, nil
}

func (t *tcpTarget) serve() {
	for {
		c, err := t.ln.Accept()
		if err != nil {
			return
		}
		t.mu.Lock()
		t.accepted++
		t.open++
		t.sum = sha256.New()
		t.cond.Broadcast()
		t.mu.Unlock()
		go func() {
			defer func() {
				c.Close()
				t.mu.Lock()
				t.open--
				t.cond.Broadcast()
				t.mu.Unlock()
			}()
			switch t.mode {
			case "echo":
				bulkCopy(c, &countingReader{c, t}, -1)
			case "sink":
				bulkCopy(io.Discard, &countingReader{c, t}, -1)
			case "source":
				bulkCopy(c, newPRNG(1), t.n)
			case "stall":
				select {} // until the server exits
			}
		}()
	}
}

// countingReader counts and hashes what a target reads.
type countingReader struct {
	r io.Reader
	t *tcpTarget
}

func (c *countingReader) Read(p []byte) (int, error) {
	n, err := c.r.Read(p)
	if n > 0 {
		c.t.mu.Lock()
		c.t.received += int64(n)
		c.t.sum.Write(p[:n])
		c.t.cond.Broadcast()
		c.t.mu.Unlock()
	}
	return n, err
}

func (ts *targets) tcpTarget(port string) (*tcpTarget, error) {
	n, err := strconv.Atoi(port)
	if err != nil {
		return nil, err
	}
	ts.mu.Lock()
	defer ts.mu.Unlock()
	t, ok := ts.tcp[n]
	if !ok {
		return nil, fmt.Errorf("no target on %d", n)
	}
	return t, nil
}

// stats: accepted connections, open connections, bytes read, digest of the latest connection.
func (t *tcpTarget) stats() string {
	t.mu.Lock()
	defer t.mu.Unlock()
	return fmt.Sprintf("%d %d %d %s", t.accepted, t.open, t.received, hex.EncodeToString(t.sum.Sum(nil)))
}

// startUDP starts a UDP echo target that counts datagrams and distinct sender addresses.
func (ts *targets) startUDP() (int, error) {
	pc, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	t := &udpTarget{pc: pc, peers: map[string]bool{}}
	port := pc.LocalAddr().(*net.UDPAddr).Port
	ts.mu.Lock()
	ts.udp[port] = t
	ts.mu.Unlock()
	go func() {
		buf := make([]byte, 65536)
		for {
			n, from, err := pc.ReadFrom(buf)
			if err != nil {
				return
			}
			t.mu.Lock()
			t.datagrams++
			t.peers[from.String()] = true
			t.mu.Unlock()
			pc.WriteTo(buf[:n], from)
		}
	}()
	return port, nil
}

func (ts *targets) udpStats(port string) (string, error) {
	n, err := strconv.Atoi(port)
	if err != nil {
		return "", err
	}
	ts.mu.Lock()
	t, ok := ts.udp[n]
	ts.mu.Unlock()
	if !ok {
		return "", errors.New("no such UDP target")
	}
	t.mu.Lock()
	defer t.mu.Unlock()
	return fmt.Sprintf("%d %d", t.datagrams, len(t.peers)), nil
}

// prng is a fast deterministic byte stream (xorshift64*), the same whatever the sizes of
// the reads, so transfers are checked by digest without keeping the data.
type prng struct {
	s   uint64
	w   [8]byte
	pos int
}

func newPRNG(seed uint64) *prng { return &prng{s: seed*0x9E3779B97F4A7C15 + 1, pos: 8} }

func (p *prng) Read(b []byte) (int, error) {
	i := 0
	for p.pos < 8 && i < len(b) { // the rest of the current word
		b[i] = p.w[p.pos]
		p.pos++
		i++
	}
	for ; i+8 <= len(b); i += 8 { // whole words straight into b
		binary.LittleEndian.PutUint64(b[i:], p.next())
	}
	if i < len(b) {
		binary.LittleEndian.PutUint64(p.w[:], p.next())
		p.pos = copy(b[i:], p.w[:])
	}
	return len(b), nil
}

func (p *prng) next() uint64 {
	p.s ^= p.s >> 12
	p.s ^= p.s << 25
	p.s ^= p.s >> 27
	return p.s * 2685821657736338717
}

func cut(s, sep string) (string, string, bool) {
	for i := 0; i+len(sep) <= len(s); i++ {
		if s[i:i+len(sep)] == sep {
			return s[:i], s[i+len(sep):], true
		}
	}
	return s, "", false
}
