# Run by cpack after it packs: CPack gives the members of a .deb's ar archive
# the modes that the umask gave its temporary files, where dpkg-deb always
# writes 0644. Mend the mode fields in place, so that a .deb is the same
# whatever the umask.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    execute_process(COMMAND perl -e [[
        open(my $f, '+<:raw', $ARGV[0]) or die "cannot open $ARGV[0]: $!\n";
        my $magic;
        read($f, $magic, 8) == 8 && $magic eq "!<arch>\n" or die "$ARGV[0]: not an ar archive\n";
        my ($position, $size) = (8, -s $f);
        while ($position + 60 <= $size) {
            seek($f, $position, 0);
            my $header;
            read($f, $header, 60) == 60 or die "$ARGV[0]: truncated\n";
            my $length = substr($header, 48, 10) + 0;
            seek($f, $position + 40, 0);
            print $f sprintf('%-8s', '100644');
            $position += 60 + $length + $length % 2;
        }
        close($f) or die "cannot write $ARGV[0]: $!\n";
        ]] ${package}
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cannot set the modes of the members of ${package}")
    endif()
endforeach()
