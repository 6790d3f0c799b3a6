package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"strings"
	"time"
)

// The server's side of monitoring: "save_measurement" requests are recorded like every global
// request; "measurement <i>" decodes the i-th one as the management server does, with every key
// in its place and of its type, "processes" and "mountpoints" decoded a second time.

var measurementKeys = []string{"client_id", "timestamp", "cpu_usage_percent", "memory_usage_percent",
	"io_usage_percent", "processes", "mountpoints", "net_lan", "net_wan"}

var procStatKeys = []string{"pid", "parent_pid", "name", "cmdline", "state", "container", "cpu_avg_usage_percent",
	"rss", "vms", "memory_usage_percent"}

type netBytes struct {
	In  int64 `json:"in"`
	Out int64 `json:"out"`
}

type measurement struct {
	ClientID           string    `json:"client_id"`
	Timestamp          time.Time `json:"timestamp"`
	CPUUsagePercent    float64   `json:"cpu_usage_percent"`
	MemoryUsagePercent float64   `json:"memory_usage_percent"`
	IoUsagePercent     float64   `json:"io_usage_percent"`
	Processes          string    `json:"processes"`
	Mountpoints        string    `json:"mountpoints"`
	NetLan             *netBytes `json:"net_lan"`
	NetWan             *netBytes `json:"net_wan"`
}

type procStat struct {
	PID                    int64   `json:"pid"`
	ParentPID              int64   `json:"parent_pid"`
	Name                   string  `json:"name"`
	Cmdline                string  `json:"cmdline"`
	State                  string  `json:"state"`
	Container              string  `json:"container,omitempty"`
	CPUAverageUsagePercent float32 `json:"cpu_avg_usage_percent,omitempty"`
	RSS                    uint64  `json:"rss"`
	VMS                    uint64  `json:"vms"`
	MemoryUsagePercent     float32 `json:"memory_usage_percent"`
}

// objectKeys lists the keys of a JSON object in their order.
func objectKeys(data []byte) ([]string, error) {
	dec := json.NewDecoder(bytes.NewReader(data))
	if t, err := dec.Token(); err != nil || t != json.Delim('{') {
		return nil, fmt.Errorf("not an object")
	}
	var keys []string
	for dec.More() {
		t, err := dec.Token()
		if err != nil {
			return nil, err
		}
		keys = append(keys, t.(string))
		var skip json.RawMessage
		if err := dec.Decode(&skip); err != nil {
			return nil, err
		}
	}
	return keys, nil
}

// inOrder checks that keys are a subsequence of want that holds every required key.
func inOrder(keys, want []string, optional map[string]bool) error {
	i := 0
	for _, k := range keys {
		for i < len(want) && want[i] != k {
			if !optional[want[i]] {
				return fmt.Errorf("key %q missing or out of order (got %v)", want[i], keys)
			}
			i++
		}
		if i == len(want) {
			return fmt.Errorf("unexpected key %q in %v", k, keys)
		}
		i++
	}
	for ; i < len(want); i++ {
		if !optional[want[i]] {
			return fmt.Errorf("key %q missing", want[i])
		}
	}
	return nil
}

func strictDecode(data []byte, v any) error {
	dec := json.NewDecoder(bytes.NewReader(data))
	dec.DisallowUnknownFields()
	return dec.Decode(v)
}

// decodeMeasurement gives the measurement with its embedded texts decoded, as JSON.
func decodeMeasurement(payload []byte) ([]byte, error) {
	keys, err := objectKeys(payload)
	if err != nil {
		return nil, err
	}
	if err := inOrder(keys, measurementKeys, nil); err != nil {
		return nil, err
	}
	var m measurement
	if err := strictDecode(payload, &m); err != nil {
		return nil, err
	}
	var head struct {
		Timestamp string `json:"timestamp"`
	}
	json.Unmarshal(payload, &head)
	if !strings.HasSuffix(head.Timestamp, "Z") {
		return nil, fmt.Errorf("timestamp %q not in UTC", head.Timestamp)
	}
	out := map[string]any{"client_id": m.ClientID, "timestamp": head.Timestamp, "cpu_usage_percent": m.CPUUsagePercent,
		"memory_usage_percent": m.MemoryUsagePercent, "io_usage_percent": m.IoUsagePercent,
		"net_lan": m.NetLan, "net_wan": m.NetWan, "processes": nil, "mountpoints": nil}
	if m.Processes != "" {
		var raws []json.RawMessage
		if err := json.Unmarshal([]byte(m.Processes), &raws); err != nil {
			return nil, fmt.Errorf("processes: %v", err)
		}
		procs := []procStat{}
		for _, r := range raws {
			pk, err := objectKeys(r)
			if err != nil {
				return nil, fmt.Errorf("processes: %v", err)
			}
			if err := inOrder(pk, procStatKeys, map[string]bool{"container": true, "cpu_avg_usage_percent": true}); err != nil {
				return nil, fmt.Errorf("processes: %v", err)
			}
			var p procStat
			if err := strictDecode(r, &p); err != nil {
				return nil, fmt.Errorf("processes: %v", err)
			}
			procs = append(procs, p)
		}
		out["processes"] = procs
	}
	if m.Mountpoints != "" {
		mounts := map[string]uint64{}
		if err := json.Unmarshal([]byte(m.Mountpoints), &mounts); err != nil {
			return nil, fmt.Errorf("mountpoints: %v", err)
		}
		out["mountpoints"] = mounts
	}
	return json.Marshal(out)
}

func (s *sshServer) measurementCommand(i int) string {
	s.mu.Lock()
	rs := s.requestsNamed("save_measurement")
	s.mu.Unlock()
	if i < 0 || i >= len(rs) {
		return "err none"
	}
	if rs[i].want {
		return "err save_measurement wants a reply"
	}
	decoded, err := decodeMeasurement(rs[i].payload)
	if err != nil {
		return "err " + strings.ReplaceAll(err.Error(), "\n", " ")
	}
	return fmt.Sprintf("ok %d %s", rs[i].conn, hexOrDash(decoded))
}
