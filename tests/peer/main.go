// Command kivetd-test is the project's test server: an SSH server on loopback that tests
// drive line by line over stdin and stdout. Later it grows the management server's
// WebSocket front-end and registration protocol; the SSH side lives in sshserver.go and the
// control interface in control.go.
//
// Start-up prints one line: "READY <port> <host key blob in hex>". Then each line read from
// stdin is one command, answered by exactly one line starting with "ok" or "err".
package main

import (
	"bufio"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"encoding/hex"
	"flag"
	"fmt"
	"log"
	"net"
	"os"

	"golang.org/x/crypto/ssh"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on (loopback only)")
	user := flag.String("user", "kivet", "user name accepted by password authentication")
	password := flag.String("password", "secret", "password accepted by password authentication")
	rekeyBytes := flag.Uint64("rekey-bytes", 0, "re-key after this many bytes (0: library default)")
	flag.Parse()

	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		log.Fatal(err)
	}
	signer, err := ssh.NewSignerFromKey(key)
	if err != nil {
		log.Fatal(err)
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	srv := newSSHServer(signer, *user, *password, *rekeyBytes)
	go srv.serve(ln)

	out := bufio.NewWriter(os.Stdout)
	fmt.Fprintf(out, "READY %d %s\n", ln.Addr().(*net.TCPAddr).Port, hex.EncodeToString(signer.PublicKey().Marshal()))
	out.Flush()

	in := bufio.NewReaderSize(os.Stdin, 1<<20)
	for {
		line, err := in.ReadString('\n')
		if err != nil {
			return // the test went away
		}
		fmt.Fprintln(out, runCommand(srv, line))
		out.Flush()
	}
}
