# A manifest as long as the updater reads one (1 MiB): its notes fill it.
from fuzz_seeds import filled, write

head = ('{"version":"2.0.1","name":"KestroVadu-2.0.1.run","md5":"9e107d9d372bb6826bd81d3542a419d6",'
        '"url":"https://updates.example/vadu/KestroVadu-2.0.1.run","comment":"')
write("manifest_limit", filled(head, "fixes \\u00e9 \\n", '"}', 1024 * 1024))
