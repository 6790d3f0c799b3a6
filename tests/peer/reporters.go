package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"strconv"
	"strings"
	"sync"
	"time"
)

// The server's side of the two reporters: "updates_status" and "ip_addresses" decoded as the
// management server decodes them, and an external-address service on 127.0.0.1 and ::1 (one
// port, a different answer per family) that the client's reporter asks.
//
//	ip-version <n>                  put_capabilities announces IPAddressesVersion n
//	report <name> <i>               the i-th recorded updates_status or ip_addresses, decoded into
//	                                the server's record and encoded again; "ok <hex JSON>"
//	ipsvc-start [<cert> <key>]      "ok <port>" of the address service (once); HTTPS with the PEM
//	                                certificate and key files when given
//	ipsvc <v4|v6> <mode>            how the service answers that family:
//	                                ip:<text>  {"ip":"<text>"};  noip  {};  status:<code>:<body>;
//	                                slow:<ms> (then the ip answer);  invalid  (not JSON);
//	                                big  (a 10 MB JSON body);  redirect  (to itself, forever);
//	                                hangup  (close without an answer)
//	ipsvc-stats                     "ok v4=<hits> v6=<hits> ua=<hits carrying a User-Agent>"

type updateSummary struct {
	Title            string `json:"title"`
	Description      string `json:"description"`
	RebootRequired   bool   `json:"reboot_required"`
	IsSecurityUpdate bool   `json:"is_security_update"`
}

type updatesStatus struct {
	Refreshed                time.Time       `json:"refreshed"`
	UpdatesAvailable         int             `json:"updates_available"`
	SecurityUpdatesAvailable int             `json:"security_updates_available"`
	UpdateSummaries          []updateSummary `json:"update_summaries"`
	RebootPending            bool            `json:"reboot_pending"`
	Error                    string          `json:"error,omitempty"`
	Hint                     string          `json:"hint,omitempty"`
}

type ipAddresses struct {
	IPv4      string    `json:"ipv4"`
	IPv6      string    `json:"ipv6"`
	UpdatedAt time.Time `json:"updated_at"`
	Error     string    `json:"error"`
}

// decodeReport decodes strictly (no unknown keys) and encodes again in the record's order.
func decodeReport(name string, payload []byte) ([]byte, error) {
	var v interface{}
	switch name {
	case "updates_status":
		v = &updatesStatus{}
	case "ip_addresses":
		v = &ipAddresses{}
	default:
		return nil, fmt.Errorf("no record for %s", name)
	}
	d := json.NewDecoder(bytes.NewReader(payload))
	d.DisallowUnknownFields()
	if err := d.Decode(v); err != nil {
		return nil, err
	}
	return json.Marshal(v)
}

type addressService struct {
	mu    sync.Mutex
	port  int
	modes map[string]string // "v4"/"v6" -> mode
	hits  map[string]int
	uas   int
}

func (a *addressService) start(certFile, keyFile string) (int, error) {
	a.mu.Lock()
	defer a.mu.Unlock()
	if a.port != 0 {
		return a.port, nil
	}
	a.modes = map[string]string{"v4": "ip:192.0.2.1", "v6": "ip:2001:db8::1"}
	a.hits = map[string]int{}
	// The same port on both loopback addresses; a few tries in case ::1 has it taken.
	for try := 0; try < 20; try++ {
		l4, err := net.Listen("tcp4", "127.0.0.1:0")
		if err != nil {
			return 0, err
		}
		port := l4.Addr().(*net.TCPAddr).Port
		l6, err := net.Listen("tcp6", "[::1]:"+strconv.Itoa(port))
		if err != nil {
			l4.Close()
			continue
		}
		for l, family := range map[net.Listener]string{l4: "v4", l6: "v6"} {
			if certFile != "" {
				go http.ServeTLS(l, a.handler(family), certFile, keyFile)
			} else {
				go http.Serve(l, a.handler(family))
			}
		}
		a.port = port
		return port, nil
	}
	return 0, fmt.Errorf("no port free on both loopback addresses")
}

func (a *addressService) handler(family string) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		a.mu.Lock()
		a.hits[family]++
		if _, ok := r.Header["User-Agent"]; ok {
			a.uas++
		}
		mode := a.modes[family]
		a.mu.Unlock()
		kind, rest, _ := strings.Cut(mode, ":")
		switch kind {
		case "ip":
			json.NewEncoder(w).Encode(map[string]string{"ip": rest})
		case "noip":
			w.Write([]byte(`{"other":1}`))
		case "status":
			code, body, _ := strings.Cut(rest, ":")
			n, _ := strconv.Atoi(code)
			w.WriteHeader(n)
			w.Write([]byte(body))
		case "slow":
			ms, _ := strconv.Atoi(rest)
			select {
			case <-time.After(time.Duration(ms) * time.Millisecond):
			case <-r.Context().Done():
				return
			}
			json.NewEncoder(w).Encode(map[string]string{"ip": "192.0.2.99"})
		case "invalid":
			w.Write([]byte(`{"ip": 192.0.2.1`))
		case "big":
			w.Header().Set("Content-Length", strconv.Itoa(10<<20))
			w.Write([]byte(`{"ip":"192.0.2.1","pad":"`))
			pad := bytes.Repeat([]byte("x"), 64<<10)
			for sent := 0; sent < 10<<20-64<<10; sent += len(pad) {
				if _, err := w.Write(pad); err != nil {
					return
				}
			}
		case "redirect":
			http.Redirect(w, r, r.URL.Path, http.StatusFound)
		case "hangup":
			if hj, ok := w.(http.Hijacker); ok {
				if c, _, err := hj.Hijack(); err == nil {
					c.Close()
				}
			}
		}
	})
}

func (c *control) reportersCommand(f []string) string {
	arg := func(i int) string {
		if i < len(f) {
			return f[i]
		}
		return ""
	}
	s := c.ssh
	switch f[0] {
	case "ip-version":
		n, err := strconv.Atoi(arg(1))
		if err != nil {
			return "err " + err.Error()
		}
		s.mu.Lock()
		s.caps = []byte(fmt.Sprintf(`{"ServerVersion":"kivetd-test","MonitoringVersion":0,"IPAddressesVersion":%d}`, n))
		s.mu.Unlock()
		return "ok"
	case "report":
		i, _ := strconv.Atoi(arg(2))
		s.mu.Lock()
		rs := s.requestsNamed(arg(1))
		s.mu.Unlock()
		if i < 0 || i >= len(rs) {
			return "err none"
		}
		out, err := decodeReport(arg(1), rs[i].payload)
		if err != nil {
			return "err " + strings.ReplaceAll(err.Error(), " ", "_")
		}
		return "ok " + hexOrDash(out)
	case "ipsvc-start":
		port, err := c.addresses.start(arg(1), arg(2))
		if err != nil {
			return "err " + err.Error()
		}
		return fmt.Sprintf("ok %d", port)
	case "ipsvc":
		a := c.addresses
		a.mu.Lock()
		defer a.mu.Unlock()
		if a.modes == nil || (arg(1) != "v4" && arg(1) != "v6") {
			return "err not started or no such family"
		}
		a.modes[arg(1)] = strings.Join(f[2:], " ")
		return "ok"
	case "ipsvc-stats":
		a := c.addresses
		a.mu.Lock()
		defer a.mu.Unlock()
		return fmt.Sprintf("ok v4=%d v6=%d ua=%d", a.hits["v4"], a.hits["v6"], a.uas)
	}
	return "err unknown command " + f[0]
}
