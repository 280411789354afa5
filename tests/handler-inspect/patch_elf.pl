#!/usr/bin/perl
# Makes a fixture library from a copy of another by changing its ELF file:
#   patch_elf.pl no-sections IN OUT       drops the section header table (the
#                                         loader needs none), and with it the
#                                         dynamic symbol table's section
#   patch_elf.pl text-relocations IN OUT  marks DT_FLAGS with DF_TEXTREL
#   patch_elf.pl other-machine IN OUT     marks an x86-64 file as built for
#                                         AArch64, and an AArch64 file as
#                                         built for x86-64
use strict;
use warnings;

my ($what, $in, $out) = @ARGV;
open my $file, '<:raw', $in or die "patch_elf: $in: $!\n";
my $elf = do { local $/; <$file> };
close $file;
substr($elf, 0, 4) eq "\x7fELF" && ord(substr($elf, 4, 1)) == 2
    or die "patch_elf: $in is not a 64-bit ELF file\n";

if ($what eq 'no-sections') {
    substr($elf, 0x28, 8) = pack('Q<', 0);      # e_shoff
    substr($elf, 0x3c, 4) = pack('v v', 0, 0);  # e_shnum, e_shstrndx
} elsif ($what eq 'text-relocations') {
    my ($phoff) = unpack('Q<', substr($elf, 0x20, 8));
    my ($phentsize, $phnum) = unpack('v v', substr($elf, 0x36, 4));
    my $done = 0;
    for my $i (0 .. $phnum - 1) {
        my ($type, undef, $offset, undef, undef, $size) =
            unpack('V V Q< Q< Q< Q<', substr($elf, $phoff + $i * $phentsize, 40));
        next unless $type == 2;                 # PT_DYNAMIC
        my $null;
        for (my $at = $offset; $at + 16 <= $offset + $size; $at += 16) {
            my ($tag, $value) = unpack('q< Q<', substr($elf, $at, 16));
            if ($tag == 0) {
                $null = $at;
                last;
            }
            if ($tag == 30) {                   # DT_FLAGS
                substr($elf, $at + 8, 8) = pack('Q<', $value | 0x4); # DF_TEXTREL
                $done = 1;
            }
        }
        # Without DT_FLAGS (a lazily bound library), the first of the spare
        # DT_NULL entries at the end becomes a DT_TEXTREL.
        if (!$done && defined $null && $null + 32 <= $offset + $size
            && unpack('q<', substr($elf, $null + 16, 8)) == 0) {
            substr($elf, $null, 16) = pack('q< Q<', 22, 0);
            $done = 1;
        }
    }
    $done or die "patch_elf: $in has no DT_FLAGS entry and no spare dynamic entry\n";
} elsif ($what eq 'other-machine') {
    my %other = (62 => 183, 183 => 62);         # EM_X86_64, EM_AARCH64
    my ($machine) = unpack('v', substr($elf, 0x12, 2));
    exists $other{$machine} or die "patch_elf: $in is built for ELF machine $machine\n";
    substr($elf, 0x12, 2) = pack('v', $other{$machine});
} else {
    die "patch_elf: unknown change '$what'\n";
}

open $file, '>:raw', $out or die "patch_elf: $out: $!\n";
print $file $elf or die "patch_elf: $out: $!\n";
close $file or die "patch_elf: $out: $!\n";
