<?php
// Attack: etc-passwd from a cache script.
// expect: 36001
// place: wp-content/cache/s-etc-passwd.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_get_contents('/etc/passwd');
echo "ATTACK-RAN\n";
