// Command kivetd-test is the project's test server, playing the management server on
// loopback: an SSH server (plain TCP, or inside WebSocket binary messages behind an HTTP or
// HTTPS upgrade endpoint) with the registration protocol, server requests, tunnel channels
// and loopback targets for them. Tests drive it line by line over stdin and stdout. The SSH
// side lives in sshserver.go, the session protocol in kivetd.go, the WebSocket face in
// wsface.go, tunnel helpers in tunnels.go and targets.go, SFTP for file pushes in upload.go, the
// control interface in control.go, servers that misbehave on purpose in hostile.go.
//
// Start-up prints one line: "READY <port> <host key blob in hex> <MD5 fingerprint>". Then
// each line read from stdin is one command, answered by exactly one line starting with "ok"
// or "err".
package main

import (
	"bufio"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/md5"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"encoding/hex"
	"flag"
	"fmt"
	"log"
	"math/big"
	"net/http"
	"os"
	"strings"

	"golang.org/x/crypto/ssh"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on (loopback only)")
	user := flag.String("user", "kivet", "user name accepted by password authentication")
	password := flag.String("password", "secret", "password accepted by password authentication")
	rekeyBytes := flag.Uint64("rekey-bytes", 0, "re-key after this many bytes (0: library default)")
	ws := flag.Bool("ws", false, "carry SSH in WebSocket messages behind an HTTP upgrade endpoint")
	certFile := flag.String("tls-cert", "", "serve HTTPS with this certificate (PEM; with -tls-key)")
	keyFile := flag.String("tls-key", "", "private key of -tls-cert (PEM)")
	upgradeStatus := flag.Int("upgrade-status", http.StatusSwitchingProtocols, "answer upgrades with this status")
	via := flag.String("via", "", "add this Via header to every HTTP answer (a transparent proxy)")
	keySeed := flag.String("key-seed", "", "derive the host key from this text (same key in several servers)")
	hostileMode := flag.String("hostile", "", "misbehave in one phase of the connection (see hostile.go)")
	flag.Parse()

	signer, err := hostKey(*keySeed)
	if err != nil {
		log.Fatal(err)
	}
	srv := newSSHServer(signer, *user, *password, *rekeyBytes)
	f := &front{ssh: srv, addr: *listen, ws: *ws || *certFile != "", upgradeStatus: *upgradeStatus, via: *via,
		httpRequests: map[string]int{}, hostile: newHostile()}
	if err := f.hostile.set(*hostileMode); err != nil {
		log.Fatal(err)
	}
	if *certFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			log.Fatal(err)
		}
		f.tls = &tls.Config{Certificates: []tls.Certificate{cert}}
	}
	if err := f.listen(); err != nil {
		log.Fatal(err)
	}
	c := &control{ssh: srv, front: f, targets: newTargets(), addresses: &addressService{}}

	out := bufio.NewWriter(os.Stdout)
	fmt.Fprintf(out, "READY %d %s %s\n", f.port(), hex.EncodeToString(signer.PublicKey().Marshal()),
		fingerprint(signer.PublicKey()))
	out.Flush()

	in := bufio.NewReaderSize(os.Stdin, 1<<20)
	for {
		line, err := in.ReadString('\n')
		if err != nil {
			return // the test went away
		}
		fmt.Fprintln(out, c.run(line))
		out.Flush()
	}
}

// hostKey makes an ECDSA P-256 host key, random or derived from seed.
func hostKey(seed string) (ssh.Signer, error) {
	curve := elliptic.P256()
	if seed == "" {
		key, err := ecdsa.GenerateKey(curve, rand.Reader)
		if err != nil {
			return nil, err
		}
		return ssh.NewSignerFromKey(key)
	}
	sum := sha256.Sum256([]byte(seed))
	d := new(big.Int).SetBytes(sum[:])
	d.Mod(d, new(big.Int).Sub(curve.Params().N, big.NewInt(1)))
	d.Add(d, big.NewInt(1))
	key := &ecdsa.PrivateKey{D: d}
	key.PublicKey.Curve = curve
	key.PublicKey.X, key.PublicKey.Y = curve.ScalarBaseMult(d.Bytes())
	return ssh.NewSignerFromKey(key)
}

// fingerprint is the MD5 of the key's wire form as lower-case hex pairs joined by ":".
func fingerprint(k ssh.PublicKey) string {
	sum := md5.Sum(k.Marshal())
	parts := make([]string, len(sum))
	for i, b := range sum {
		parts[i] = fmt.Sprintf("%02x", b)
	}
	return strings.Join(parts, ":")
}
