// Package windows stands in for golang.org/x/sys/windows, which Debian leaves out of its Go
// packages, so that the v2ray core builds for Windows from Debian's sources alone. It holds only
// the names the core's dependencies use (quic-go's socket options), on top of Go's syscall.
package windows

import (
	"syscall"
	"unsafe"
)

type Handle = syscall.Handle

const (
	IPPROTO_IP   = syscall.IPPROTO_IP
	IPPROTO_IPV6 = syscall.IPPROTO_IPV6
	SOL_SOCKET   = syscall.SOL_SOCKET
	SO_RCVBUF    = syscall.SO_RCVBUF
)

// WSAEMSGSIZE: a datagram larger than the buffer given to receive it.
const WSAEMSGSIZE syscall.Errno = 10040

func SetsockoptInt(fd Handle, level, opt int, value int) error {
	return syscall.SetsockoptInt(fd, level, opt, value)
}

// GetsockoptInt reads an integer option. Go's own syscall.GetsockoptInt always fails on
// Windows, so the option is read as the 32-bit integer Winsock stores.
func GetsockoptInt(fd Handle, level, opt int) (int, error) {
	var value int32
	size := int32(unsafe.Sizeof(value))
	err := syscall.Getsockopt(fd, int32(level), int32(opt), (*byte)(unsafe.Pointer(&value)), &size)
	return int(value), err
}
