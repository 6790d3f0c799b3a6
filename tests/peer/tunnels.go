package main

import (
	"crypto/sha256"
	"encoding/gob"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"net"
	"strconv"
	"sync"
	"time"

	"golang.org/x/crypto/ssh"
)

// UDPMessage is one datagram on a UDP tunnel channel, in encoding/gob as the server sends it.
type UDPMessage struct {
	Addr net.UDPAddr
	Data []byte
}

// udpCodec is the gob stream pair of one UDP channel; decoded messages queue up in msgs.
type udpCodec struct {
	enc  *gob.Encoder
	emu  sync.Mutex
	msgs chan UDPMessage
	err  error // why decoding ended; read after msgs is closed
}

func (c *serverChannel) udp() *udpCodec {
	c.umu.Lock()
	defer c.umu.Unlock()
	if c.codec == nil {
		u := &udpCodec{enc: gob.NewEncoder(c.ch), msgs: make(chan UDPMessage, 1024)}
		go func() {
			dec := gob.NewDecoder(c.ch)
			for {
				var m UDPMessage
				if err := dec.Decode(&m); err != nil {
					u.err = err
					close(u.msgs)
					return
				}
				u.msgs <- m
			}
		}()
		c.codec = u
	}
	return c.codec
}

func (u *udpCodec) send(peer string, data []byte) error {
	addr, err := net.ResolveUDPAddr("udp", peer)
	if err != nil {
		return err
	}
	u.emu.Lock()
	defer u.emu.Unlock()
	return u.enc.Encode(UDPMessage{Addr: *addr, Data: data})
}

func (u *udpCodec) recv(limit time.Duration) (UDPMessage, error) {
	select {
	case m, ok := <-u.msgs:
		if !ok {
			return m, u.err
		}
		return m, nil
	case <-time.After(limit):
		return UDPMessage{}, errors.New("timeout")
	}
}

type digest struct{ sum []byte }

func (d digest) String() string { return hex.EncodeToString(d.sum) }

// xfer writes n pseudo-random bytes on the channel while reading n bytes back (an echo
// target); it returns the digests of both and the time taken.
func xfer(ch stream, n int64) (digest, digest, time.Duration, error) {
	start := time.Now()
	sent, recv := sha256.New(), sha256.New()
	werr := make(chan error, 1)
	go func() {
		_, err := bulkCopy(io.MultiWriter(ch, sent), newPRNG(uint64(n)), n)
		werr <- err
	}()
	got, rerr := bulkCopy(recv, ch, n)
	if err := <-werr; err != nil {
		return digest{}, digest{}, 0, fmt.Errorf("write: %v", err)
	}
	if rerr != nil {
		return digest{}, digest{}, 0, fmt.Errorf("read after %d bytes: %v", got, rerr)
	}
	return digest{sent.Sum(nil)}, digest{recv.Sum(nil)}, time.Since(start), nil
}

// drain reads the channel to its end within limit: the count, the digest, the time taken.
func drain(ch stream, limit time.Duration) (int64, digest, time.Duration, error) {
	start := time.Now()
	type result struct {
		n   int64
		sum []byte
		err error
	}
	done := make(chan result, 1)
	go func() {
		h := sha256.New()
		n, err := bulkCopy(h, ch, -1)
		done <- result{n, h.Sum(nil), err}
	}()
	select {
	case r := <-done:
		return r.n, digest{r.sum}, time.Since(start), r.err
	case <-time.After(limit):
		return 0, digest{}, 0, errors.New("timeout")
	}
}

// pingPong sends one byte and waits for it count times; the mean round trip.
func pingPong(ch stream, count int) (time.Duration, error) {
	b := []byte{'x'}
	start := time.Now()
	for i := 0; i < count; i++ {
		if _, err := ch.Write(b); err != nil {
			return 0, err
		}
		if _, err := io.ReadFull(ch, b); err != nil {
			return 0, err
		}
	}
	return time.Since(start) / time.Duration(count), nil
}

// multi opens n tunnel channels at once, pushes size bytes through each (echo target) and
// checks the digests; the number that came through intact and the first failure.
func (s *sshServer) multi(n int, typ string, extra []byte, size int64) (int, time.Duration, error) {
	conn, err := s.current()
	if err != nil {
		return 0, 0, err
	}
	start := time.Now()
	var wg sync.WaitGroup
	var mu sync.Mutex
	good := 0
	var first error
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			err := func() error {
				ch, reqs, err := conn.OpenChannel(typ, extra)
				if err != nil {
					return err
				}
				go ssh.DiscardRequests(reqs)
				defer ch.Close()
				sent, recv, _, err := xfer(ch, size)
				if err != nil {
					return err
				}
				if sent.String() != recv.String() {
					return errors.New("digest mismatch")
				}
				return nil
			}()
			mu.Lock()
			defer mu.Unlock()
			if err == nil {
				good++
			} else if first == nil {
				first = err
			}
		}()
	}
	wg.Wait()
	return good, time.Since(start), first
}

// drainReader hashes the first n bytes of r.
func drainReader(r io.Reader, n int64) (int64, digest, time.Duration, error) {
	start := time.Now()
	h := sha256.New()
	got, err := bulkCopy(h, r, n)
	return got, digest{h.Sum(nil)}, time.Since(start), err
}

// sendTo writes n pseudo-random bytes (seed n) on the channel and waits until the sink
// target has read them all; the time taken and the digest of what the sink read.
func sendTo(ch stream, n int64, t *tcpTarget, limit time.Duration) (time.Duration, digest, error) {
	t.mu.Lock()
	base := t.received
	t.mu.Unlock()
	start := time.Now()
	if _, err := bulkCopy(ch, newPRNG(uint64(n)), n); err != nil {
		return 0, digest{}, err
	}
	deadline := time.AfterFunc(limit, func() {
		t.mu.Lock()
		t.cond.Broadcast()
		t.mu.Unlock()
	})
	defer deadline.Stop()
	t.mu.Lock()
	defer t.mu.Unlock()
	for t.received-base < n {
		if time.Since(start) > limit {
			return 0, digest{}, fmt.Errorf("sink has %d of %d bytes", t.received-base, n)
		}
		t.cond.Wait()
	}
	return time.Since(start), digest{t.sum.Sum(nil)}, nil
}

// bulkCopy copies n bytes (n < 0: to the end) through one 256 KiB buffer, hiding the streams'
// own ReadFrom/WriteTo (io.Discard's reads 8 KiB at a time), so the driver's reads and writes
// stay few and large and the figures measure the path under test. Like io.CopyN, a short
// source is io.EOF.
func bulkCopy(dst io.Writer, src io.Reader, n int64) (int64, error) {
	if n >= 0 {
		src = io.LimitReader(src, n)
	}
	got, err := io.CopyBuffer(struct{ io.Writer }{dst}, struct{ io.Reader }{src}, make([]byte, 256<<10))
	if err == nil && n >= 0 && got < n {
		err = io.EOF
	}
	return got, err
}

// A group of tunnel channels opened together, for the tests of many streams at once.
type channelGroup struct {
	chans []ssh.Channel
	ended sync.WaitGroup // readers of a flowing group
}

var groups struct {
	mu   sync.Mutex
	next int
	m    map[int]*channelGroup
}

// openGroup opens n tunnel channels to text, at most 100 opens in flight.
func (s *sshServer) openGroup(n int, text string) (int, time.Duration, error) {
	conn, err := s.current()
	if err != nil {
		return 0, 0, err
	}
	start := time.Now()
	g := &channelGroup{chans: make([]ssh.Channel, n)}
	var wg sync.WaitGroup
	var mu sync.Mutex
	var first error
	slots := make(chan struct{}, 100)
	for i := 0; i < n; i++ {
		wg.Add(1)
		slots <- struct{}{}
		go func(i int) {
			defer func() { <-slots; wg.Done() }()
			ch, reqs, err := conn.OpenChannel("tunnel", []byte(text))
			if err != nil {
				mu.Lock()
				if first == nil {
					first = err
				}
				mu.Unlock()
				return
			}
			go ssh.DiscardRequests(reqs)
			g.chans[i] = ch
		}(i)
	}
	wg.Wait()
	if first != nil {
		for _, ch := range g.chans {
			if ch != nil {
				ch.Close()
			}
		}
		return 0, 0, first
	}
	groups.mu.Lock()
	defer groups.mu.Unlock()
	if groups.m == nil {
		groups.m = map[int]*channelGroup{}
	}
	groups.next++
	groups.m[groups.next] = g
	return groups.next, time.Since(start), nil
}

func group(id string) (*channelGroup, error) {
	n, err := strconv.Atoi(id)
	if err != nil {
		return nil, err
	}
	groups.mu.Lock()
	defer groups.mu.Unlock()
	g, ok := groups.m[n]
	if !ok {
		return nil, fmt.Errorf("no group %d", n)
	}
	return g, nil
}

// flow keeps every channel of the group writing pattern bytes and reading what comes back,
// until the channel ends.
func (g *channelGroup) flow() {
	for i, ch := range g.chans {
		g.ended.Add(1)
		go func(seed uint64, ch ssh.Channel) {
			bulkCopy(ch, newPRNG(seed), 1<<40)
		}(uint64(i+1), ch)
		go func(ch ssh.Channel) {
			defer g.ended.Done()
			io.Copy(io.Discard, ch)
		}(ch)
	}
}

// closeAll closes every channel of the group at once.
func (g *channelGroup) closeAll() time.Duration {
	start := time.Now()
	var wg sync.WaitGroup
	for _, ch := range g.chans {
		wg.Add(1)
		go func(ch ssh.Channel) {
			defer wg.Done()
			ch.Close()
		}(ch)
	}
	wg.Wait()
	return time.Since(start)
}

// waitEnded waits until every reader of a flowing group saw its channel end.
func (g *channelGroup) waitEnded(limit time.Duration) bool {
	done := make(chan struct{})
	go func() {
		g.ended.Wait()
		close(done)
	}()
	select {
	case <-done:
		return true
	case <-time.After(limit):
		return false
	}
}

// waitOpen waits until exactly n connections to the target are open.
func (t *tcpTarget) waitOpen(n int, limit time.Duration) bool {
	deadline := time.Now().Add(limit)
	timer := time.AfterFunc(limit, func() {
		t.mu.Lock()
		t.cond.Broadcast()
		t.mu.Unlock()
	})
	defer timer.Stop()
	t.mu.Lock()
	defer t.mu.Unlock()
	for t.open != n && time.Now().Before(deadline) {
		t.cond.Wait()
	}
	return t.open == n
}

// groupCommand runs the commands of channel groups.
func (c *control) groupCommand(cmd string, arg func(int) string, num func(int, int64) int64,
	ms func(int, int64) time.Duration, fail func(error) string) string {
	if cmd == "group-open" {
		id, took, err := c.ssh.openGroup(int(num(1, 1)), arg(2))
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %d %d", id, took.Milliseconds())
	}
	if cmd == "target-wait" {
		t, err := c.targets.tcpTarget(arg(1))
		if err != nil {
			return fail(err)
		}
		if !t.waitOpen(int(num(2, 0)), ms(3, 30000)) {
			return "err timeout " + t.stats()
		}
		return "ok"
	}
	g, err := group(arg(1))
	if err != nil {
		return fail(err)
	}
	switch cmd {
	case "group-flow":
		g.flow()
	case "group-close":
		return fmt.Sprintf("ok %d", g.closeAll().Milliseconds())
	case "group-ended":
		if !g.waitEnded(ms(2, 30000)) {
			return "err timeout"
		}
	}
	return "ok"
}

// udpPeers sends one datagram from each of n peer addresses on the UDP channel and waits for
// the replies, 200 peers at a time (a burst beyond the target's socket buffer would be lost on
// the way, as UDP may); the number of peers answered.
func (u *udpCodec) udpPeers(n int, limit time.Duration) (int, error) {
	deadline := time.Now().Add(limit)
	got := 0
	for start := 0; start < n; start += 200 {
		want := map[string]bool{}
		for i := start; i < n && i < start+200; i++ {
			peer := fmt.Sprintf("10.%d.%d.%d:%d", 1+i/65536, (i/256)%256, i%256, 1000+i%50000)
			want[peer] = true
			if err := u.send(peer, []byte(peer)); err != nil {
				return got, err
			}
		}
		for len(want) > 0 {
			m, err := u.recv(time.Until(deadline))
			if err != nil {
				return got, err
			}
			if want[m.Addr.String()] && string(m.Data) == m.Addr.String() {
				delete(want, m.Addr.String())
				got++
			}
		}
	}
	return got, nil
}
