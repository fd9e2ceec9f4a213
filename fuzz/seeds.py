#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Receive and relay inputs are records: a control byte, a 16-bit little-endian
length and the bytes (see records.h and each target's comment)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
VOICE = {19: 324, 21: 644, 22: 324, 25: 324, 26: 164, 27: 164}
CHANNEL = 9  # the built-in identity's channel


def record(control, data):
    return bytes([control]) + struct.pack('<H', len(data)) + data


def packet(ptype, channel, value, length, fill=0x55):
    body = bytes([ptype, channel]) + struct.pack('<H', value)
    return (body + bytes([fill]) * length)[:length]


def command(text):
    return packet(20, 0, 0, 4) + text.encode().ljust(20, b'\0')


def write(target, name, data):
    directory = os.path.join(HERE, 'corpus', target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), 'wb') as f:
        f.write(data)


def receive():
    for t, n in VOICE.items():
        talk = b''.join(record(20 << 1, packet(t, CHANNEL, 1, n, fill=i * 7)) for i in range(4))
        write('receive', f'voice_{t}', talk)
    two = b''.join(record(20 << 1, packet(t, CHANNEL, s, VOICE[t])) for t in (22, 26) for s in (1, 2, 3))
    write('receive', 'two_talkers', two)
    write('receive', 'probe', record(0, packet(0, CHANNEL, 0, 4)))
    write('receive', 'member_counts',
          record(0, packet(110, CHANNEL, 3, 4)) + record(0x7e, packet(110, CHANNEL, 2, 4)))
    for text in ('WAV_8000_8', 'WAV_16000_16', 'BELL'):
        write('receive', 'command_' + text, record(0, command(text)))
    write('receive', 'stranger', record(1, packet(26, CHANNEL, 1, 164)) + record(1, command('BELL')))


def opus():
    # Records: control = mixer cycles (bits 0-1), adapt (bit 2), time (bits 3-7, 4 ms);
    # bytes = sender, sequence (u16 LE), the Opus packet. TOC 0x48: SILK wideband, 20 ms;
    # 0x98: hybrid; 0xf8: CELT fullband; 0x4b: code 3 (a count of frames follows).
    def frame(sender, seq, toc, n, fill):
        return bytes([sender]) + struct.pack('<H', seq & 0xffff) + bytes([toc]) + bytes(
            (fill + 37 * i) & 0xff for i in range(n))
    talk = b''.join(record(5 << 3 | 1, frame(1, s, 0x48, 60, s)) for s in range(8))
    write('opus', 'in_order', talk)
    order = (0, 1, 3, 2, 2, 5, 4, 9, 1, 10, 11)
    write('opus', 'reordered_lost_duplicated',
          b''.join(record(5 << 3 | 4 | 1, frame(2, s, 0x48, 50, s)) for s in order))
    write('opus', 'wrap_and_jump', b''.join(record(5 << 3 | 1, frame(3, s, 0x98, 80, s))
                                            for s in (65534, 65535, 0, 1, 300, 301)))
    write('opus', 'garbage', record(1, frame(4, 0, 0x4b, 3, 0xff)) + record(3, frame(4, 1, 0xf8, 399, 9)) +
          record(3, frame(4, 2, 0x48, 0, 0)) + record(0, b'\x04') + record(3, frame(4, 3, 0xff, 600, 1)))
    write('opus', 'two_senders', b''.join(record(5 << 3 | (s & 1), frame(5 + s % 2, s // 2, 0x48, 40, s))
                                          for s in range(12)))


def relay():
    join, leave = packet(0, 0, 0, 4), packet(1, 0, 0, 4)
    private = packet(7, 0, 4321, 4)
    voice = b''.join(record(0x10, b'\x01' + packet(t, 0, 0, n)) for t, n in VOICE.items())
    write('relay', 'join_talk_leave',
          record(0, b'\0' + join) + record(0x10, b'\0' + join) + voice + record(0, b'\0' + leave))
    write('relay', 'private_group', record(0, b'\0' + private) + record(0x10, b'\0' + private) +
          record(0, b'\x02' + packet(26, 0, 0, 164)))
    flood = b''.join(record(c, b'\0' + join) for c in range(0, 0x80, 4))
    write('relay', 'flood', flood + record(0, b'\xff' + join) + record(0, b'\xff'))
    write('relay', 'commands', record(0, b'\0' + join) + record(0x80, b'\x000 BELL') +
          record(0x80, b'\x001 WAV_8000_8') + record(0x80, b'\x00quit') + record(0x80, b'\x00x'))


def keyed():
    # Control bits 4-5: 0 as it stands, 1 sealed by the client, 2 its hello, 3 its last one again.
    join, leave = packet(0, 0, 0, 4), packet(1, 0, 0, 4)
    hello_a, hello_b = record(0x20, b'\0' + bytes(range(16))), record(0x21, b'\0' + bytes(range(1, 17)))
    voice = b''.join(record(0x10, b'\x01' + packet(t, 0, 0, n)) for t, n in VOICE.items())
    write('keyed', 'join_talk_leave', hello_a + hello_b + record(0x10, b'\0' + join) +
          record(0x11, b'\0' + join) + voice + record(0x10, b'\0' + leave))
    write('keyed', 'replay_and_flips', hello_a + record(0x10, b'\0' + join) +
          record(0x10, b'\0' + packet(26, 0, 0, 164)) + record(0x30, b'\0\0') +
          b''.join(record(0x30, bytes([0, bit])) for bit in (1, 9, 40, 200)))
    write('keyed', 'open_on_keyed', record(0, b'\0' + join) + record(0, b'\0' + packet(26, 0, 0, 164)) +
          record(4, b'\0' + join) + record(0x24, b'\0' + bytes(16)) + record(0x20, b'\0\x01' + bytes(15)))
    # One hello's random from the other three ports (replays), then fresh hellos from all four
    # of the one address (its share of pending sessions is three).
    same = b''.join(record(0x20 | c, b'\0' + bytes(range(16))) for c in (1, 2, 3))
    fresh = b''.join(record(0x20 | c, bytes([40]) + bytes(range(c * 16, c * 16 + 16))) for c in range(4))
    write('keyed', 'replayed_hellos', hello_a + record(0x10, b'\0' + join) + same + fresh +
          record(0x13, b'\0' + join) + record(0x10, b'\0' + join))
    # A renewal, an old hello at once and a fresh one within the hold, another after it.
    renew = record(0x20, b'\0' + bytes(range(2, 18)))
    write('keyed', 'renewal_hold', hello_a + record(0x10, b'\0' + join) + renew + hello_a +
          record(0x20, b'\x01' + bytes(range(3, 19))) + record(0x20, b'\x28' + bytes(range(4, 20))) +
          record(0x10, b'\0' + join) + record(0x10, b'\0' + packet(26, 0, 0, 164)))


def copy(target, source, name):
    with open(os.path.join(ROOT, source), 'rb') as f:
        write(target, name, f.read())


def files():
    copy('settings', 'packaging/examples/init.ini', 'example')
    write('settings', 'short', b'plughw:0;48000;2;\ndefault;44100;1;\n7000;\n22;\n1;\n1;900;300;\nf27;\n100;30;\n')
    copy('phonebook', 'packaging/examples/phonebook.txt', 'example')
    write('phonebook', 'forms', b'10.0.0.1:17000:3000002=A\n4000003=B\n0.0.0.0:1:1000001=C\r\n')
    write('console', 'commands', b'\n\n5\nv\nv\nf27\nf40\n01\n902\n00\n1\nexit\n')


receive()
opus()
relay()
keyed()
files()
