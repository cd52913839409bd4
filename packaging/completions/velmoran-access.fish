# fish completion for velmoran-access.
# Installed as share/fish/vendor_completions.d/velmoran-access.fish.

# Folders and .cry/.zip files (any case) that start with the current token.
function __velmoran_access_documents
    set -l token "$(commandline -ct)"
    set -l folder "$(string replace -r '[^/]*$' '' -- "$token")"
    # "~/" is typed by the user but must be expanded to look into the folder.
    set -l looked "$(string replace -r '^~(?=/|$)' $HOME -- "$folder")"
    for path in "$looked"*
        set -l name (string sub -s (math (string length -- "$looked") + 1) -- $path)
        if test -d $path
            echo $folder$name/
        else if string match -qir '\.(cry|zip)$' -- $name
            echo $folder$name
        end
    end
end

set -l commands info check decrypt open
complete -c velmoran-access -f

complete -c velmoran-access -n "not __fish_seen_subcommand_from $commands" -a info -d 'Describe a .cry or .zip document'
complete -c velmoran-access -n "not __fish_seen_subcommand_from $commands" -a check -d 'Check that the password opens a document, writing nothing'
complete -c velmoran-access -n "not __fish_seen_subcommand_from $commands" -a decrypt -d 'Decrypt a .cry or .zip document'
complete -c velmoran-access -n "not __fish_seen_subcommand_from $commands" -a open -d 'Open a document in the desktop window'
complete -c velmoran-access -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'Show the version and exit'
complete -c velmoran-access -s h -l help -d 'Show the help and exit'

complete -c velmoran-access -n '__fish_seen_subcommand_from info check open' -a '(__velmoran_access_documents)'
complete -c velmoran-access -n '__fish_seen_subcommand_from info' -s v -l verbose -d 'Also show the technical details'
complete -c velmoran-access -n '__fish_seen_subcommand_from info' -l json -d 'Print JSON (one object per line for several documents)'

complete -c velmoran-access -n '__fish_seen_subcommand_from check' -s p -l password -x -d 'Password (visible to other users)'
complete -c velmoran-access -n '__fish_seen_subcommand_from check' -l password-file -r -F -d 'Read the password from a file (- for standard input)'
complete -c velmoran-access -n '__fish_seen_subcommand_from check' -s q -l quiet -d 'Show no progress line'
complete -c velmoran-access -n '__fish_seen_subcommand_from check' -s v -l verbose -d 'Report each stage'

complete -c velmoran-access -n '__fish_seen_subcommand_from decrypt' -s i -l input -x -a '(__velmoran_access_documents)' -d 'Document to decrypt'
complete -c velmoran-access -n '__fish_seen_subcommand_from decrypt' -s o -l output -r -F -d 'Where to write the plaintext (- for standard output)'
complete -c velmoran-access -n '__fish_seen_subcommand_from decrypt' -l output-dir -x -a '(__fish_complete_directories (commandline -ct))' -d 'Folder to write each plaintext into'
complete -c velmoran-access -n '__fish_seen_subcommand_from decrypt' -s p -l password -x -d 'Password (visible to other users)'
complete -c velmoran-access -n '__fish_seen_subcommand_from decrypt' -l password-file -r -F -d 'Read the password from a file (- for standard input)'
complete -c velmoran-access -n '__fish_seen_subcommand_from decrypt' -s f -l force -d 'Replace an existing output file'
complete -c velmoran-access -n '__fish_seen_subcommand_from decrypt' -s q -l quiet -d 'Show no progress line'
complete -c velmoran-access -n '__fish_seen_subcommand_from decrypt' -s v -l verbose -d 'Report each stage'
