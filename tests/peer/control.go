package main

import (
	"encoding/hex"
	"fmt"
	"strconv"
	"strings"
	"sync/atomic"
	"time"

	"golang.org/x/crypto/ssh"
)

type control struct {
	ssh       *sshServer
	front     *front
	targets   *targets
	addresses *addressService
}

// run executes one control line and returns its answer line. Byte strings travel in hex
// ("-" for an empty one); numbers and durations (ms) in decimal.
//
// SSH session:
//
//	wait-conn                       block until a client has authenticated
//	greq <name> <want 0|1> <hex> [ms]  send a global request; "ok <1|0> <hex reply>"
//	reply <ok|fail|echo|hold> [hex] how to answer the client's other global requests
//	last-greq                       "ok <name> <want> <hex payload> <count>"
//	open <type> <hex extra>         open a channel; "ok <id>" or "err reject <reason> <hex msg>"
//	write <id> <hex>  read <id> <n>  eof <id>  close <id>
//	source <id> <n>                 write n pattern bytes in the background
//	written <id>                    "ok <bytes the source wrote so far>"
//	last-chan                       "ok <type> <hex extra>" of the client's last channel open
//	chan-reject <reason> <hex msg>  how to refuse client channels of unknown types
//	ciphers <a,b,...>|-             ciphers later connections may negotiate ("-": the default)
//	close-conn                      close the newest SSH connection
//	corrupt                         write bytes that are no SSH packet under the newest connection
//
// Management server:
//
//	reg ok <hex tunnels JSON> [n]   registrations succeed with this list ("-": [])
//	reg fail <hex reason> [n]       registrations are refused with this reason
//	reg late <ms> [n]               answered (as the default) after a pause
//	reg never [n]                   never answered; n > 0: only the next n, then the default
//	caps <hex>|none                 put_capabilities sent after each registration
//	caps-replies                    "ok <count> [<1|0> <hex reply> ...]"
//	pings ok|never                  how the client's pings are answered
//	stats                           "ok conns=N regs=N live=N auth-failures=N upgrades=N heads=N"
//	wait-regs <n> <ms>              until n registrations succeeded in all; "ok" or "err timeout"
//	wait-conns <n> <ms>             until n SSH connections authenticated in all
//	wait-live <n> <ms>              until exactly n connections are open
//	wait-greqs <name> <n> <ms>      until n requests of that name ("*": any) were recorded
//	greqs <name>                    "ok <count>"
//	greq-get <name> <i>             "ok <want> <hex payload> <conn number>" of the i-th (from 0)
//	measurement <i>                 "ok <conn number> <hex JSON>" of the i-th save_measurement, decoded
//	                                strictly, its processes and mountpoints decoded a second time
//	last-upgrade <header>           a header of the last WebSocket upgrade request
//	listener down|up                stop listening (and close connections) or listen again
//	upgrade-status <code>  via <text|->  answer upgrades with a status, add a Via header
//	hostile <mode>|off              misbehave on new connections: silent-tcp, silent-upgrade,
//	                                ident-stop, kex-stop, trickle, reset-upgrade, proxy-silent
//	hostile-wait <n> <ms>           until n connections in all reached the point their mode holds
//	hostile-open <n> <ms>           until at most n connections a mode took are still open
//
// Tunnels (the client connects to targets on loopback):
//
//	target echo|sink|source:N|close "ok <port>" of a new TCP target
//	target-stats <port>             "ok <accepted> <open> <bytes read> <digest of the last conn>"
//	udp-target                      "ok <port>" of a new UDP echo target
//	udp-target-stats <port>         "ok <datagrams> <distinct peers>"
//	tcp-open <port>                 a plain TCP connection to a loopback port, used like a channel
//	tcp-open <port>                 a plain TCP connection to a loopback port, used as a channel
//	tunnel <text>                   open a tunnel channel to "host:port[/proto]"; "ok <id>"
//	xfer <id> <n>                   n bytes out and back (echo); "ok <digest out> <digest back> <ms>"
//	drain <id> <ms>                 read to the end; "ok <n> <digest> <ms>"
//	send <id> <n> <sink port> <ms>  n bytes out until the sink has them; "ok <ms> <digest>"
//	pingpong <id> <count>           1-byte round trips on an echo; "ok <mean µs>"
//	chan-req <id> <type> <want 0|1> a channel request without payload; "ok <1|0>" when wanted
//	multi <n> <text> <bytes>        n tunnels at once, each through xfer; "ok <intact> <ms> [first error]"
//	udp-send <id> <ip:port> <hex>   one gob-encoded UDPMessage from that peer
//	udp-recv <id> <ms>              "ok <ip:port> <hex>" of the next message, or "err ..."
//	udp-peers <id> <n> <ms>         a datagram from each of n peers, each echoed back; "ok <n>"
//	digest <n>                      "ok <digest>" of the first n pseudo-random bytes of seed 1
//	group-open <n> <text>           n tunnels to "host:port" at once; "ok <group> <ms>"
//	group-flow <group>              every channel of the group sends and reads without end
//	group-close <group>             close them all at once; "ok <ms>"
//	group-ended <group> <ms>        until every channel of a flowing group has ended
//	target-wait <port> <n> <ms>     until exactly n connections to the target are open
//
// Remote jobs (jobs.go):
//
//	run-cmd <hex payload> [ms]      send "run_cmd" (want reply); "ok <1|0> <hex reply>"
//	cmd-result <jid> [ms]           wait for the first cmd_result of that jid; "ok <hex payload>"
//	cmd-results                     "ok <count>" of cmd_result requests received so far
//	stream <jid> <stdout|stderr> [ms]  wait until the client closed that stream channel of the
//	                                job; "ok <hex data> <index of its open on the connection>
//	                                <1 if closed only after the job's cmd_result, else 0>"
//	stream-hold <0|1>               1: new stream channels are accepted but never read
//
// Reporters (reporters.go): ip-version, report, ipsvc-start, ipsvc, ipsvc-stats.
//
//	bench-jobs <n> <parallel> <hex job> [ms]  time n jobs, at most that many in flight (bench.go)
//
// File pushes (upload.go; the push itself is "greq upload 1 <hex record> [ms]"):
//
//	sftp-root <dir>|-               the "sftp" subsystem serves that directory read-only
//	sftp-opened                     "ok <count> [<hex path> ...]" of files opened since the last call
//	sftp-stall <0|1>                1: files open, but reads of them never answer
func (c *control) run(line string) string {
	s := c.ssh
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
	num := func(i int, def int64) int64 {
		if v, err := strconv.ParseInt(arg(i), 10, 64); err == nil {
			return v
		}
		return def
	}
	ms := func(i int, def int64) time.Duration { return time.Duration(num(i, def)) * time.Millisecond }
	bytesArg := func(i int) ([]byte, error) {
		a := arg(i)
		if a == "" || a == "-" {
			return nil, nil
		}
		return hex.DecodeString(a)
	}
	fail := func(err error) string { return "err " + strings.ReplaceAll(err.Error(), "\n", " ") }
	waited := func(ok bool) string {
		if ok {
			return "ok"
		}
		return "err timeout"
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
		ok, reply, err := s.sendServerRequest(arg(1), arg(2) == "1", payload, ms(4, 30000))
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %d %s", b2i(ok), hexOrDash(reply))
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
		return fmt.Sprintf("ok %s %d %s %d", r.name, b2i(r.want), hexOrDash(r.payload), s.requests)
	case "open", "tunnel":
		typ := arg(1)
		var extra []byte
		if f[0] == "tunnel" {
			typ, extra = "tunnel", []byte(arg(1))
		} else {
			var err error
			if extra, err = bytesArg(2); err != nil {
				return fail(err)
			}
		}
		id, err := s.openChannel(typ, extra)
		if err != nil {
			return "err " + describeOpenError(err)
		}
		return fmt.Sprintf("ok %d", id)
	case "write", "read", "eof", "close", "source", "written", "xfer", "drain", "send", "pingpong", "udp-send", "udp-recv",
		"chan-req", "udp-peers":
		ch, err := s.channel(arg(1))
		if err != nil {
			return fail(err)
		}
		return c.channelCommand(ch, f[0], arg, num, ms, bytesArg, fail)
	case "last-chan":
		s.mu.Lock()
		defer s.mu.Unlock()
		if s.lastOpen == nil {
			return "err none"
		}
		return fmt.Sprintf("ok %s %s", s.lastOpen.typ, hexOrDash(s.lastOpen.extra))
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
	case "tcp-open":
		id, err := s.dial(arg(1))
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %d", id)
	case "ciphers":
		var names []string
		if arg(1) != "-" {
			names = strings.Split(arg(1), ",")
		}
		s.setCiphers(names)
		return "ok"
	case "corrupt":
		if err := s.corrupt(); err != nil {
			return fail(err)
		}
		return "ok"
	case "close-conn":
		conn, err := s.current()
		if err != nil {
			return fail(err)
		}
		conn.Close()
		return "ok"

	case "reg":
		p := regPolicy{mode: arg(1)}
		countArg := 3
		switch p.mode {
		case "ok", "fail":
			b, err := bytesArg(2)
			if err != nil {
				return fail(err)
			}
			if p.mode == "ok" && b == nil {
				b = []byte("[]")
			}
			p.payload = b
		case "late":
			p.delay = ms(2, 0)
		case "never":
			countArg = 2
		default:
			return "err unknown registration mode"
		}
		p.count = int(num(countArg, 0))
		s.mu.Lock()
		s.reg = p
		if p.count == 0 && p.mode == "ok" {
			s.regDefault = p
		}
		s.mu.Unlock()
		return "ok"
	case "caps":
		var b []byte
		if arg(1) != "none" {
			var err error
			if b, err = bytesArg(1); err != nil {
				return fail(err)
			}
		}
		s.mu.Lock()
		s.caps = b
		s.mu.Unlock()
		return "ok"
	case "caps-replies":
		s.mu.Lock()
		defer s.mu.Unlock()
		return strings.TrimSpace(fmt.Sprintf("ok %d %s", len(s.capsReplies), strings.Join(s.capsReplies, " ")))
	case "pings":
		s.mu.Lock()
		s.pingMode = arg(1)
		s.mu.Unlock()
		return "ok"
	case "stats":
		s.mu.Lock()
		conns, regs, live, auth := s.conns, s.regs, len(s.live), s.authFailures
		s.mu.Unlock()
		c.front.mu.Lock()
		ups, heads := c.front.httpRequests["GET"], c.front.httpRequests["HEAD"]
		c.front.mu.Unlock()
		return fmt.Sprintf("ok conns=%d regs=%d live=%d auth-failures=%d upgrades=%d heads=%d", conns, regs, live, auth, ups, heads)
	case "wait-regs":
		n := int(num(1, 1))
		return waited(s.waitFor(ms(2, 10000), func() bool { return s.regs >= n }))
	case "wait-conns":
		n := int(num(1, 1))
		return waited(s.waitFor(ms(2, 10000), func() bool { return s.conns >= n }))
	case "wait-live":
		n := int(num(1, 1))
		return waited(s.waitFor(ms(2, 10000), func() bool { return len(s.live) == n }))
	case "wait-greqs":
		name, n := arg(1), int(num(2, 1))
		return waited(s.waitFor(ms(3, 10000), func() bool { return len(s.requestsNamed(name)) >= n }))
	case "greqs":
		s.mu.Lock()
		defer s.mu.Unlock()
		return fmt.Sprintf("ok %d", len(s.requestsNamed(arg(1))))
	case "greq-get":
		s.mu.Lock()
		defer s.mu.Unlock()
		rs := s.requestsNamed(arg(1))
		i := int(num(2, -1))
		if i < 0 || i >= len(rs) {
			return "err none"
		}
		return fmt.Sprintf("ok %d %s %d", b2i(rs[i].want), hexOrDash(rs[i].payload), rs[i].conn)
	case "last-upgrade":
		c.front.mu.Lock()
		defer c.front.mu.Unlock()
		if c.front.lastUpgrade == nil {
			return "err none"
		}
		return "ok " + hexOrDash([]byte(c.front.lastUpgrade.Get(arg(1))))
	case "listener":
		switch arg(1) {
		case "down":
			c.front.down()
			return "ok"
		case "up":
			if err := c.front.listen(); err != nil {
				return fail(err)
			}
			return "ok"
		}
		return "err listener down|up"
	case "upgrade-status":
		c.front.mu.Lock()
		c.front.upgradeStatus = int(num(1, 101))
		c.front.mu.Unlock()
		return "ok"
	case "hostile":
		if err := c.front.hostile.set(arg(1)); err != nil {
			return fail(err)
		}
		return "ok"
	case "hostile-wait":
		return waited(c.front.hostile.waitHeld(int(num(1, 1)), ms(2, 10000)))
	case "hostile-open":
		return waited(c.front.hostile.waitOpen(int(num(1, 0)), ms(2, 10000)))
	case "via":
		c.front.mu.Lock()
		c.front.via = strings.TrimPrefix(strings.Join(f[1:], " "), "-")
		c.front.mu.Unlock()
		return "ok"

	case "target":
		port, err := c.targets.startTCP(arg(1))
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %d", port)
	case "target-stats":
		t, err := c.targets.tcpTarget(arg(1))
		if err != nil {
			return fail(err)
		}
		return "ok " + t.stats()
	case "udp-target":
		port, err := c.targets.startUDP()
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %d", port)
	case "udp-target-stats":
		st, err := c.targets.udpStats(arg(1))
		if err != nil {
			return fail(err)
		}
		return "ok " + st
	case "group-open", "group-flow", "group-close", "group-ended", "target-wait":
		return c.groupCommand(f[0], arg, num, ms, fail)
	case "multi":
		good, took, err := s.multi(int(num(1, 1)), "tunnel", []byte(arg(2)), num(3, 1))
		answer := fmt.Sprintf("ok %d %d", good, took.Milliseconds())
		if err != nil {
			answer += " " + strings.ReplaceAll(err.Error(), " ", "_")
		}
		return answer
	case "run-cmd":
		payload, err := bytesArg(1)
		if err != nil {
			return fail(err)
		}
		ok, reply, err := s.runCmd(payload, ms(2, 30000))
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %d %s", b2i(ok), hexOrDash(reply))
	case "cmd-result":
		payload, err := s.waitResult(arg(1), ms(2, 20000))
		if err != nil {
			return fail(err)
		}
		return "ok " + hexOrDash(payload)
	case "cmd-results":
		s.mu.Lock()
		defer s.mu.Unlock()
		return fmt.Sprintf("ok %d", s.jobs.resultCount)
	case "stream":
		data, index, after, err := s.waitStream(arg(1), arg(2), ms(3, 20000))
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %s %d %d", hexOrDash(data), index, b2i(after))
	case "stream-hold":
		s.mu.Lock()
		s.jobs.hold = arg(1) == "1"
		s.mu.Unlock()
		return "ok"
	case "measurement":
		return s.measurementCommand(int(num(1, -1)))
	case "bench-jobs":
		return s.benchJobsCommand(f[1:])
	case "sftp-root", "sftp-opened", "sftp-stall":
		return s.uploadCommand(f)
	case "ip-version", "report", "ipsvc-start", "ipsvc", "ipsvc-stats":
		return c.reportersCommand(f)
	case "digest":
		n, d, _, err := drainReader(newPRNG(1), num(1, 0))
		if err != nil || n != num(1, 0) {
			return "err digest"
		}
		return "ok " + d.String()
	}
	return "err unknown command " + f[0]
}

func (c *control) channelCommand(ch *serverChannel, cmd string, arg func(int) string, num func(int, int64) int64,
	ms func(int, int64) time.Duration, bytesArg func(int) ([]byte, error), fail func(error) string) string {
	switch cmd {
	case "write":
		data, err := bytesArg(2)
		if err != nil {
			return fail(err)
		}
		if _, err := ch.ch.Write(data); err != nil {
			return fail(err)
		}
	case "read":
		data, err := ch.readN(int(num(2, 0)))
		if err != nil {
			return fail(err)
		}
		return "ok " + hexOrDash(data)
	case "eof":
		if err := ch.ch.CloseWrite(); err != nil {
			return fail(err)
		}
	case "close":
		if err := ch.ch.Close(); err != nil {
			return fail(err)
		}
	case "source":
		ch.source(num(2, 0))
	case "written":
		return fmt.Sprintf("ok %d", atomic.LoadInt64(&ch.written))
	case "xfer":
		sent, back, took, err := xfer(ch.ch, num(2, 0))
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %s %s %d", sent, back, took.Milliseconds())
	case "drain":
		n, d, took, err := drain(ch.ch, ms(2, 10000))
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %d %s %d", n, d, took.Milliseconds())
	case "send":
		n := num(2, 0)
		t, err := c.targets.tcpTarget(arg(3))
		if err != nil {
			return fail(err)
		}
		took, d, err := sendTo(ch.ch, n, t, ms(4, 60000))
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %d %s", took.Milliseconds(), d)
	case "chan-req":
		sc, ok := ch.ch.(ssh.Channel)
		if !ok {
			return "err not an SSH channel"
		}
		answer, err := sc.SendRequest(arg(2), arg(3) == "1", nil)
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %d", b2i(answer))
	case "pingpong":
		rtt, err := pingPong(ch.ch, int(num(2, 100)))
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %d", rtt.Microseconds())
	case "udp-send":
		data, err := bytesArg(3)
		if err != nil {
			return fail(err)
		}
		if err := ch.udp().send(arg(2), data); err != nil {
			return fail(err)
		}
	case "udp-peers":
		got, err := ch.udp().udpPeers(int(num(2, 1)), ms(3, 30000))
		if err != nil {
			return fmt.Sprintf("err %d answered: %v", got, err)
		}
		return fmt.Sprintf("ok %d", got)
	case "udp-recv":
		m, err := ch.udp().recv(ms(2, 5000))
		if err != nil {
			return fail(err)
		}
		return fmt.Sprintf("ok %s %s", m.Addr.String(), hexOrDash(m.Data))
	}
	return "ok"
}

func b2i(b bool) int {
	if b {
		return 1
	}
	return 0
}

func hexOrDash(b []byte) string {
	if len(b) == 0 {
		return "-"
	}
	return hex.EncodeToString(b)
}
