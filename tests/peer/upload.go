package main

import (
	"fmt"
	"io"
	"os"
	"path"
	"path/filepath"
	"strings"

	"github.com/pkg/sftp"
)

// The server's side of file pushes: once a test names a directory ("sftp-root"), the "sftp"
// subsystem serves that directory read-only, server paths taken below it, and records every
// file the client opens so a test can tell whether the client fetched the source.

// uploadState is guarded by sshServer.mu.
type uploadState struct {
	root   string   // "" : the whole file system, read and write (the SSH layer's tests)
	opened []string // server paths opened for reading, in order
	stall  bool     // reads of opened files never answer
}

// sftpServe serves one "sftp" subsystem channel until the client closes it.
func (s *sshServer) sftpServe(ch io.ReadWriteCloser) {
	s.mu.Lock()
	root := s.uploads.root
	s.mu.Unlock()
	if root == "" {
		if srv, err := sftp.NewServer(ch); err == nil {
			srv.Serve()
			srv.Close()
		}
		return
	}
	h := rootedFiles{s: s, root: root}
	srv := sftp.NewRequestServer(ch, sftp.Handlers{FileGet: h, FilePut: h, FileCmd: h, FileList: h})
	srv.Serve()
	srv.Close()
}

type rootedFiles struct {
	s    *sshServer
	root string
}

func (h rootedFiles) local(p string) string {
	return filepath.Join(h.root, filepath.FromSlash(path.Clean("/"+p)))
}

func (h rootedFiles) Fileread(r *sftp.Request) (io.ReaderAt, error) {
	h.s.mu.Lock()
	h.s.uploads.opened = append(h.s.uploads.opened, r.Filepath)
	stall := h.s.uploads.stall
	h.s.mu.Unlock()
	f, err := os.Open(h.local(r.Filepath))
	if err != nil || !stall {
		return f, err
	}
	f.Close()
	return stalled{}, nil
}

// stalled is a file whose reads never return: a server that stops sending mid-transfer.
type stalled struct{}

func (stalled) ReadAt([]byte, int64) (int, error) { select {} }

func (h rootedFiles) Filewrite(*sftp.Request) (io.WriterAt, error) {
	return nil, sftp.ErrSSHFxPermissionDenied
}
func (h rootedFiles) Filecmd(*sftp.Request) error { return sftp.ErrSSHFxPermissionDenied }
func (h rootedFiles) Filelist(*sftp.Request) (sftp.ListerAt, error) {
	return nil, sftp.ErrSSHFxPermissionDenied
}

// uploadCommand runs the control lines of this file:
//
//	sftp-root <dir>|-   serve that directory read-only ("-": the whole file system again)
//	sftp-opened         "ok <count> [<hex path> ...]" of the files opened since the last call
//	sftp-stall <0|1>    1: files open, but reads of them never answer
func (s *sshServer) uploadCommand(f []string) string {
	s.mu.Lock()
	defer s.mu.Unlock()
	switch f[0] {
	case "sftp-root":
		if len(f) < 2 {
			return "err sftp-root needs a directory"
		}
		s.uploads.root = f[1]
		if f[1] == "-" {
			s.uploads.root = ""
		}
		return "ok"
	case "sftp-stall":
		s.uploads.stall = len(f) > 1 && f[1] == "1"
		return "ok"
	case "sftp-opened":
		out := []string{"ok", fmt.Sprint(len(s.uploads.opened))}
		for _, p := range s.uploads.opened {
			out = append(out, hexOrDash([]byte(p)))
		}
		s.uploads.opened = nil
		return strings.Join(out, " ")
	}
	return "err unknown command " + f[0]
}
