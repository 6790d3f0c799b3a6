package main

import (
	"encoding/hex"
	"fmt"
	"strconv"
	"strings"
	"sync/atomic"

	"golang.org/x/crypto/ssh"
)

// runCommand executes one control line and returns its answer line. Byte strings travel in
// hex ("-" for an empty one); numbers in decimal.
//
//	wait-conn                       block until a client has authenticated
//	greq <name> <want 0|1> <hex>    send a global request; "ok <1|0> <hex reply>"
//	reply <ok|fail|echo|hold> [hex] how to answer the client's global requests
//	last-greq                       "ok <name> <want> <hex payload> <count>"
//	open <type> <hex extra>         open a channel; "ok <id>" or "err reject <reason> <hex msg>"
//	write <id> <hex>  read <id> <n>  eof <id>  close <id>
//	source <id> <n>                 write n pattern bytes in the background
//	written <id>                    "ok <bytes the source wrote so far>"
//	last-chan                       "ok <type> <hex extra>" of the client's last channel open
//	chan-reject <reason> <hex msg>  how to refuse client channels of unknown types
//	close-conn                      close the SSH connection
func runCommand(s *sshServer, line string) string {
	f := strings.Fields(line)
	if len(f) == 0 {
		return "err empty command"
	}
	arg := func(i int) string {
		if i < len(f) {
			return f[i]
		}
		return ""
	}
	bytesArg := func(i int) ([]byte, error) {
		a := arg(i)
		if a == "" || a == "-" {
			return nil, nil
		}
		return hex.DecodeString(a)
	}
	fail := func(err error) string { return "err " + strings.ReplaceAll(err.Error(), "\n", " ") }
	hx := func(b []byte) string {
		if len(b) == 0 {
			return "-"
		}
		return hex.EncodeToString(b)
	}

	switch f[0] {
	case "wait-conn":
		s.waitConn()
		return "ok"
	case "greq":
		payload, err := bytesArg(3)
		if err != nil {
			return fail(err)
		}
		ok, reply, err := s.sendRequest(arg(1), arg(2) == "1", payload)
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %d %s", b2i(ok), hx(reply))
	case "reply":
		payload, err := bytesArg(2)
		if err != nil {
			return fail(err)
		}
		s.mu.Lock()
		s.policy = replyPolicy{mode: arg(1), payload: payload}
		s.mu.Unlock()
		return "ok"
	case "last-greq":
		s.mu.Lock()
		defer s.mu.Unlock()
		if s.lastRequest == nil {
			return "err none"
		}
		r := s.lastRequest
		return fmt.Sprintf("ok %s %d %s %d", r.name, b2i(r.want), hx(r.payload), s.requests)
	case "open":
		extra, err := bytesArg(2)
		if err != nil {
			return fail(err)
		}
		id, err := s.openChannel(arg(1), extra)
		if err != nil {
			return "err " + describeOpenError(err)
		}
		return fmt.Sprintf("ok %d", id)
	case "write", "read", "eof", "close", "source", "written":
		c, err := s.channel(arg(1))
		if err != nil {
			return fail(err)
		}
		switch f[0] {
		case "write":
			data, err := bytesArg(2)
			if err != nil {
				return fail(err)
			}
			if _, err := c.ch.Write(data); err != nil {
				return fail(err)
			}
		case "read":
			n, _ := strconv.Atoi(arg(2))
			data, err := c.readN(n)
			if err != nil {
				return fail(err)
			}
			return "ok " + hx(data)
		case "eof":
			if err := c.ch.CloseWrite(); err != nil {
				return fail(err)
			}
		case "close":
			if err := c.ch.Close(); err != nil {
				return fail(err)
			}
		case "source":
			n, _ := strconv.ParseInt(arg(2), 10, 64)
			c.source(n)
		case "written":
			return fmt.Sprintf("ok %d", atomic.LoadInt64(&c.written))
		}
		return "ok"
	case "last-chan":
		s.mu.Lock()
		defer s.mu.Unlock()
		if s.lastOpen == nil {
			return "err none"
		}
		return fmt.Sprintf("ok %s %s", s.lastOpen.typ, hx(s.lastOpen.extra))
	case "chan-reject":
		n, _ := strconv.Atoi(arg(1))
		msg, err := bytesArg(2)
		if err != nil {
			return fail(err)
		}
		s.mu.Lock()
		s.rejectCode, s.rejectMsg = ssh.RejectionReason(n), string(msg)
		s.mu.Unlock()
		return "ok"
	case "close-conn":
		conn, err := s.current()
		if err != nil {
			return fail(err)
		}
		conn.Close()
		return "ok"
	}
	return "err unknown command " + f[0]
}

func b2i(b bool) int {
	if b {
		return 1
	}
	return 0
}
