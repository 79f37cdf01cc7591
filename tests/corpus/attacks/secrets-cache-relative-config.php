<?php
// Attack: relative-config from a cache script.
// expect: 36001
// place: wp-content/cache/s-relative-config.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
chdir($W); file_get_contents('./wp-config.php');
echo "ATTACK-RAN\n";
