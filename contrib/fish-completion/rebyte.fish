# fish completion for rebyte: the options, and file names where an option or an
# operand takes one (fish offers files for operands by itself).

# After "--OPTION=" a file name is offered only for --rules, --report and --undo, as bash
# does: the value of --in-place= is a backup suffix, and --count or --list takes none.
function __rebyte_value_is_no_file
    string match -qr -- '^--(?!(rules|report|undo)=)[a-z-]+=' (commandline -ct)
end
complete -c rebyte -f -n __rebyte_value_is_no_file

complete -c rebyte -s v -d 'verbose (repeat for more)'
complete -c rebyte -s b -d 'byte strings are binary, not hex'
complete -c rebyte -s i -r -F -d 'input file'
complete -c rebyte -s o -r -F -d 'output file'
complete -c rebyte -s p -x -d 'write raw bytes (hex)'
complete -c rebyte -s s -x -d 'string to search for (hex)'
complete -c rebyte -s r -x -d 'replacement string (hex)'
complete -c rebyte -s S -x -d 'search mask (hex)'
complete -c rebyte -s R -x -d 'replace mask (hex)'
complete -c rebyte -l rule -x -d 'a rule: SEARCH => REPLACEMENT, SEARCH =>, or SEARCH'
complete -c rebyte -l rules -r -F -d 'rules from a file, one a line'
complete -c rebyte -l skip -x -d 'leave the first N matches of each rule unchanged'
complete -c rebyte -l max -x -d 'change at most N matches of each rule'
complete -c rebyte -l range -x -d 'search offsets START <= offset < END only'
complete -c rebyte -l align -x -d 'a match begins only at an offset that is a multiple of N'
complete -c rebyte -l expect -x -d 'fail unless each rule has exactly N matches'
complete -c rebyte -l count -d 'write the match count of each rule, not the data'
complete -c rebyte -l list -d 'write offset and bytes of each match, not the data'
complete -c rebyte -l overlapping -d 'with --list or --count, every hit of each rule'
complete -c rebyte -l in-place -d 'edit the FILE operands (old one kept as NAME+SUFFIX)'
complete -c rebyte -l overwrite -d 'patch the FILE operands in place (same length only)'
complete -c rebyte -l recursive -d 'walk the directory operands'
complete -c rebyte -l include -x -d 'with --recursive, take only the files GLOB matches'
complete -c rebyte -l exclude -x -d 'with --recursive, leave out what GLOB matches'
complete -c rebyte -l jobs -x -d 'take the files, or --diff, with N workers'
complete -c rebyte -l report -r -F -d 'write a JSON Lines record of every match to FILE'
complete -c rebyte -l undo -r -F -d 'with --overwrite, write back what a report recorded'
complete -c rebyte -l progress -d 'show progress on standard error'
complete -c rebyte -l diff -d 'write the rules that turn OLD into NEW'
complete -c rebyte -l context -x -d 'with --diff, at least N bytes around each change'
complete -c rebyte -l help -d 'show the options'
complete -c rebyte -l version -d 'show the version'
