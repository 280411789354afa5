#!/usr/bin/perl
# Reads a TAP version 14 report with TAP::Parser, the parser behind prove:
# the top level and each subtest, which TAP 14 indents by four spaces. Fails
# on any parse error, on a plan that does not match, and where a subtest's
# own result disagrees with the test point that closes it.
#   tap_check.pl FILE
use strict;
use warnings;
use TAP::Parser;

my ($file) = @ARGV;
open my $in, '<', $file or die "tap_check: $file: $!\n";
my @lines = <$in>;
close $in;
$lines[0] eq "TAP version 14\n" or die "tap_check: the first line is not 'TAP version 14'\n";

# parse(TEXT): the parser after reading TEXT, its errors checked. TAP::Parser
# knows versions up to 13; version 14's subtests are what it does not read,
# and they are read here one by one.
sub parse {
    my ($text) = @_;
    my $parser = TAP::Parser->new({ tap => $text });
    while (defined $parser->next) { }
    my @errors = grep { !/TAP specified version 14/ } $parser->parse_errors;
    die "tap_check: @errors\n" if @errors;
    return $parser;
}

my (@top, @sub, @subtests);
for my $line (@lines) {
    if ($line =~ /^    (.*\n)/) {
        push @sub, $1;
    } else {
        if (@sub && $line =~ /^(not )?ok /) {
            push @subtests, [join('', @sub), !defined $1];
            @sub = ();
        }
        push @top, $line;
    }
}
die "tap_check: a subtest without a closing test point\n" if @sub;
my $top = parse(join('', @top));
$top->tests_run == @subtests or die "tap_check: the plan counts ", $top->tests_run, " subtests\n";
for my $subtest (@subtests) {
    my $parser = parse("TAP version 13\n" . $subtest->[0]);
    my $passed = !$parser->has_problems;
    die "tap_check: a subtest's result disagrees with its test point\n" if $passed != $subtest->[1];
}
printf "tap_check: %d subtests, %s\n", scalar @subtests, $top->has_problems ? "some failed" : "all passed";
