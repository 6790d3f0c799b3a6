package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"time"

	"golang.org/x/crypto/ssh"
)

// The server's side of remote jobs: the results the client sends ("cmd_result", keyed by
// "jid") and the "stdout"/"stderr" channels it opens for jobs that stream their output.

// connInfo is what the channels of one connection need to know about it.
type connInfo struct {
	num  int                 // the connection's number (1, 2, ...)
	reqs <-chan *ssh.Request // its global requests, as the library queues them
}

type jobResult struct {
	payload []byte
	conn    int // connection number
	seq     int // index among the global requests of that connection
}

type jobStream struct {
	typ, jid    string
	index       int          // of its open among all channel opens of the connection
	data        bytes.Buffer // what was read (nothing while held)
	closed      bool
	afterResult bool // closed only after the job's cmd_result arrived
}

// jobState is guarded by sshServer.mu.
type jobState struct {
	results     map[string]*jobResult // the first result of each jid
	resultCount int                   // every cmd_result, repeats included
	streams     []*jobStream
	hold        bool                  // new stream channels are accepted but never read
	taken       map[int]int           // per connection: global requests recorded so far
	streaming   map[int]int           // per connection: stream channels not yet placed
	wake        map[int]chan struct{} // per connection: tells its recorder a stream opened
}

func newJobState() jobState {
	return jobState{results: map[string]*jobResult{}, taken: map[int]int{}, streaming: map[int]int{},
		wake: map[int]chan struct{}{}}
}

// wakeFor makes the channel that wakes connection num's recorder when a stream opens;
// called under mu.
func (j *jobState) wakeFor(num int) <-chan struct{} {
	w := make(chan struct{}, 1)
	j.wake[num] = w
	return w
}

// streamOpened and streamPlaced count the streams of connection num; called under mu.
func (j *jobState) streamOpened(num int) {
	j.streaming[num]++
	select {
	case j.wake[num] <- struct{}{}:
	default:
	}
}

func (j *jobState) streamPlaced(num int) { j.streaming[num]-- }

func jobID(payload []byte) string {
	var head struct {
		JID string `json:"jid"`
	}
	json.Unmarshal(payload, &head)
	return head.JID
}

// noteRequest is called under mu for each global request of connection num, in arrival order.
func (j *jobState) noteRequest(num int, r *ssh.Request) {
	seq := j.taken[num]
	j.taken[num]++
	if r.Type != "cmd_result" {
		return
	}
	j.resultCount++
	jid := jobID(r.Payload)
	if _, ok := j.results[jid]; !ok {
		j.results[jid] = &jobResult{payload: r.Payload, conn: num, seq: seq}
	}
}

// acceptStream serves a "stdout" or "stderr" channel: its data is recorded (unless held)
// and its close is placed relative to the job's cmd_result.
func (s *sshServer) acceptStream(nc ssh.NewChannel, ci *connInfo, index int) {
	ch, reqs, err := nc.Accept()
	if err != nil {
		return
	}
	st := &jobStream{typ: nc.ChannelType(), jid: jobID(nc.ExtraData()), index: index}
	s.mu.Lock()
	hold := s.jobs.hold
	s.jobs.streams = append(s.jobs.streams, st)
	s.jobs.streamOpened(ci.num)
	s.mu.Unlock()

	readDone := make(chan struct{})
	if hold {
		close(readDone)
	} else {
		go func() {
			defer close(readDone)
			buf := make([]byte, 32*1024)
			for {
				n, err := ch.Read(buf)
				if n > 0 {
					s.mu.Lock()
					st.data.Write(buf[:n])
					s.mu.Unlock()
				}
				if err != nil {
					return
				}
			}
		}()
	}
	// The library closes reqs while it handles the client's close, after it queued every
	// global request that came before the close. Those are the ones recorded so far plus the
	// ones still queued (globalRequests never leaves one in between): the result counts as
	// earlier when it is among them. (A result sent just after the close may still be
	// counted when it was queued before this task woke: a correct order is never missed.)
	ssh.DiscardRequests(reqs)
	s.mu.Lock()
	boundary := s.jobs.taken[ci.num] + len(ci.reqs)
	s.mu.Unlock()
	s.waitFor(10*time.Second, func() bool { return s.jobs.taken[ci.num] >= boundary })
	ch.Close()
	<-readDone
	s.mu.Lock()
	r := s.jobs.results[st.jid]
	st.afterResult = r != nil && r.conn == ci.num && r.seq < boundary
	st.closed = true
	s.jobs.streamPlaced(ci.num)
	s.cond.Broadcast()
	s.mu.Unlock()
}

// runCmd sends "run_cmd" like "greq" does.
func (s *sshServer) runCmd(payload []byte, limit time.Duration) (bool, []byte, error) {
	return s.sendServerRequest("run_cmd", true, payload, limit)
}

// waitResult returns the first cmd_result of jid, waiting up to limit.
func (s *sshServer) waitResult(jid string, limit time.Duration) ([]byte, error) {
	var out []byte
	ok := s.waitFor(limit, func() bool {
		if r := s.jobs.results[jid]; r != nil {
			out = r.payload
			return true
		}
		return false
	})
	if !ok {
		return nil, errors.New("timeout")
	}
	return out, nil
}

// waitStream waits until the agent closed the stream channel of that type for jid.
func (s *sshServer) waitStream(jid, typ string, limit time.Duration) (data []byte, index int, after bool, err error) {
	ok := s.waitFor(limit, func() bool {
		for _, st := range s.jobs.streams {
			if st.jid == jid && st.typ == typ && st.closed {
				data, index, after = append([]byte(nil), st.data.Bytes()...), st.index, st.afterResult
				return true
			}
		}
		return false
	})
	if !ok {
		return nil, 0, false, errors.New("timeout")
	}
	return data, index, after, nil
}
