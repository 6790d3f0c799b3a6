#!/usr/bin/env bash
# Prepares an OpenSSH sshd for the tests: the throwaway user, host keys of every type (made
# once into a shared key folder), a client key for key authentication, and a config file.
#   sshd-setup.sh <work dir> <key dir> <port> [extra sshd_config lines...]
# Prints the config file path. Needs root (user creation, sshd privilege separation).
set -euo pipefail
dir=$1 keys=$2 port=$3
shift 3
user=kivettest
pass=kivettest-pw

if ! id "$user" >/dev/null 2>&1; then
  useradd -m -s /bin/sh "$user" 2>/dev/null || id "$user" >/dev/null
fi
echo "$user:$pass" | chpasswd
mkdir -p /run/sshd
chmod 755 /run/sshd

mkdir -p "$keys"
(
  flock 9
  for key in ed25519:ed25519 rsa:rsa:3072 ecdsa256:ecdsa:256 ecdsa384:ecdsa:384 ecdsa521:ecdsa:521; do
    IFS=: read -r name type bits <<<"$key"
    [ -f "$keys/host_$name" ] && continue
    ssh-keygen -q -t "$type" ${bits:+-b "$bits"} -N '' -f "$keys/host_$name.tmp" -C "kivet test $name"
    mv "$keys/host_$name.tmp.pub" "$keys/host_$name.pub"
    mv "$keys/host_$name.tmp" "$keys/host_$name"
  done
  if [ ! -f "$keys/client_key" ]; then
    ssh-keygen -q -t ed25519 -N '' -f "$keys/client_key.tmp" -C "kivet test client"
    mv "$keys/client_key.tmp.pub" "$keys/client_key.pub"
    mv "$keys/client_key.tmp" "$keys/client_key"
  fi
) 9>"$keys/.lock"

mkdir -p "$dir"
chmod 755 "$dir"
cp "$keys/client_key.pub" "$dir/authorized_keys"
chmod 644 "$dir/authorized_keys"
cfg="$dir/sshd_config"
{
  echo "Port $port"
  echo "ListenAddress 127.0.0.1"
  for k in ed25519 ecdsa256 ecdsa384 ecdsa521 rsa; do echo "HostKey $keys/host_$k"; done
  echo "PidFile $dir/sshd.pid"
  echo "UsePAM no"
  echo "PasswordAuthentication yes"
  echo "KbdInteractiveAuthentication no"
  echo "PubkeyAuthentication yes"
  echo "AuthorizedKeysFile $dir/authorized_keys"
  echo "StrictModes no"
  echo "PermitRootLogin no"
  echo "AllowUsers $user"
  echo "HostKeyAlgorithms +ssh-rsa"
  echo "Subsystem sftp /usr/lib/openssh/sftp-server"
  echo "LogLevel VERBOSE"
  for line in "$@"; do echo "$line"; done
} >"$cfg"
echo "$cfg"
