// gobpeer encodes and decodes UDP tunnel messages with encoding/gob, the way the server does.
//
//	gobpeer golden          writes the reference stream to stdout
//	gobpeer extra           the same with a record that has more fields than UDPMessage
//	gobpeer echo            decodes messages from stdin and encodes each again to stdout
//	gobpeer dump            decodes messages from stdin and prints them, one per line
//
// Built offline from the Go distribution alone: GO111MODULE=off go build -o gobpeer main.go
package main

import (
	"bufio"
	"encoding/gob"
	"fmt"
	"io"
	"net"
	"os"
)

type UDPMessage struct {
	Addr net.UDPAddr
	Data []byte
}

// A sender with fields the agent does not know, around the two it does.
type extendedMessage struct {
	Seq  int
	Addr *net.UDPAddr
	Tags []string
	Meta map[string]float64
	Pair [2]uint16
	Data []byte
	Sub  struct{ A, B string }
}

// Messages of the reference stream; the C++ tests hold the same list.
func golden() []UDPMessage {
	return []UDPMessage{
		{Addr: net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: 5353}, Data: []byte("ping")},
		{Addr: net.UDPAddr{IP: net.ParseIP("fe80::1"), Port: 40000, Zone: "eth0"}, Data: []byte{0, 1, 2, 255}},
		{Addr: net.UDPAddr{IP: net.IPv4(10, 1, 2, 3), Port: 65535}},
		{Addr: net.UDPAddr{Port: 0}, Data: make([]byte, 200)},
	}
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: gobpeer golden|echo|dump")
		os.Exit(2)
	}
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	switch os.Args[1] {
	case "golden":
		enc := gob.NewEncoder(out)
		for _, m := range golden() {
			if err := enc.Encode(m); err != nil {
				fail(err)
			}
		}
	case "extra":
		enc := gob.NewEncoder(out)
		m := extendedMessage{Seq: -7, Addr: &net.UDPAddr{IP: net.IPv4(192, 0, 2, 1).To4(), Port: 53},
			Tags: []string{"a", "bc"}, Meta: map[string]float64{"x": 1.5}, Pair: [2]uint16{1, 300},
			Data: []byte("hi")}
		m.Sub.B = "b"
		if err := enc.Encode(m); err != nil {
			fail(err)
		}
	case "echo", "dump":
		dec := gob.NewDecoder(bufio.NewReader(os.Stdin))
		enc := gob.NewEncoder(out)
		for {
			var m UDPMessage
			err := dec.Decode(&m)
			if err == io.EOF {
				return
			}
			if err != nil {
				fail(err)
			}
			if os.Args[1] == "dump" {
				fmt.Fprintf(out, "%s %x\n", m.Addr.String(), m.Data)
			} else if err := enc.Encode(m); err != nil {
				fail(err)
			}
		}
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "gobpeer:", err)
	os.Exit(1)
}
