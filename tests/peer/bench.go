package main

import (
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"math"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
)

// benchJobsCommand serves "bench-jobs <n> <parallel> <hex job> [ms]".
func (s *sshServer) benchJobsCommand(args []string) string {
	if len(args) < 3 {
		return "err bench-jobs <n> <parallel> <hex job> [ms]"
	}
	n, err := strconv.Atoi(args[0])
	parallel, err2 := strconv.Atoi(args[1])
	job, err3 := hex.DecodeString(args[2])
	limit := 30000
	var err4 error
	if len(args) > 3 {
		limit, err4 = strconv.Atoi(args[3])
	}
	for _, e := range []error{err2, err3, err4} {
		if err == nil {
			err = e
		}
	}
	if err != nil {
		return "err bench-jobs: " + err.Error()
	}
	answer, err := s.benchJobs(n, parallel, job, time.Duration(limit)*time.Millisecond)
	if err != nil {
		return "err " + strings.ReplaceAll(err.Error(), "\n", " ")
	}
	return "ok " + answer
}

// benchJobs runs n copies of a job (the template with its own "jid" each), at most parallel
// of them between their run_cmd and their cmd_result, and times that span here rather than
// over the control line, whose round trips would outweigh a short job. A job that brings no
// news within limit ends the run. Answers "<median µs> <p99 µs> <jobs per second> <most jobs
// in flight at once> <median µs from run_cmd to its reply>".
func (s *sshServer) benchJobs(n, parallel int, template []byte, limit time.Duration) (string, error) {
	if n < 1 || parallel < 1 {
		return "", errors.New("bench-jobs: need n >= 1 and parallel >= 1")
	}
	var job map[string]any
	if err := json.Unmarshal(template, &job); err != nil {
		return "", fmt.Errorf("bench-jobs: job template: %v", err)
	}

	type outcome struct {
		took    time.Duration
		status  string
		errText string
	}
	var mu sync.Mutex // guards sent
	sent := map[string]time.Time{}
	peak := 0 // the most jobs between run_cmd and cmd_result at once
	done := make(chan outcome, n)

	// Results are found in the record of the client's requests, from where it stands now.
	s.mu.Lock()
	next := len(s.recorded)
	s.mu.Unlock()
	stop := make(chan struct{})
	watched := make(chan struct{})
	go func() {
		defer close(watched)
		s.mu.Lock()
		defer s.mu.Unlock()
		for {
			for ; next < len(s.recorded); next++ {
				r := s.recorded[next]
				if r.name != "cmd_result" {
					continue
				}
				at := time.Now()
				var res struct {
					JID    string `json:"jid"`
					Status string `json:"status"`
					Error  string `json:"error"`
				}
				json.Unmarshal(r.payload, &res)
				mu.Lock()
				t0, ok := sent[res.JID]
				delete(sent, res.JID)
				mu.Unlock()
				if ok {
					done <- outcome{at.Sub(t0), res.Status, res.Error}
				}
			}
			select {
			case <-stop:
				return
			default:
			}
			s.cond.Wait()
		}
	}()
	defer func() {
		close(stop)
		s.mu.Lock()
		s.cond.Broadcast()
		s.mu.Unlock()
		<-watched
	}()

	var took, replied []time.Duration
	var failed []outcome
	collect := func() error {
		select {
		case o := <-done:
			took = append(took, o.took)
			if o.status != "successful" {
				failed = append(failed, o)
			}
			return nil
		case <-time.After(limit):
			return fmt.Errorf("bench-jobs: no result within %v (%d of %d arrived)", limit, len(took), n)
		}
	}

	prefix := fmt.Sprintf("bench-%d-", time.Now().UnixNano())
	start := time.Now()
	for i := 0; i < n; i++ {
		if i-len(took) >= parallel {
			if err := collect(); err != nil {
				return "", err
			}
		}
		jid := prefix + fmt.Sprint(i)
		job["jid"] = jid
		payload, err := json.Marshal(job)
		if err != nil {
			return "", err
		}
		t0 := time.Now()
		mu.Lock()
		sent[jid] = t0
		if len(sent) > peak {
			peak = len(sent)
		}
		mu.Unlock()
		ok, reply, err := s.sendServerRequest("run_cmd", true, payload, limit)
		replied = append(replied, time.Since(t0))
		if err != nil {
			return "", fmt.Errorf("bench-jobs: run_cmd: %v", err)
		}
		if !ok {
			return "", fmt.Errorf("bench-jobs: run_cmd refused: %s", reply)
		}
	}
	for len(took) < n {
		if err := collect(); err != nil {
			return "", err
		}
	}
	elapsed := time.Since(start)
	if len(failed) > 0 {
		return "", fmt.Errorf("bench-jobs: %d of %d jobs ended %q: %s", len(failed), n, failed[0].status, failed[0].errText)
	}

	rank := func(d []time.Duration, p float64) int64 {
		sort.Slice(d, func(a, b int) bool { return d[a] < d[b] })
		return d[int(math.Ceil(p*float64(len(d))))-1].Microseconds()
	}
	return fmt.Sprintf("%d %d %.0f %d %d", rank(took, 0.5), rank(took, 0.99), float64(n)/elapsed.Seconds(),
		peak, rank(replied, 0.5)), nil
}
