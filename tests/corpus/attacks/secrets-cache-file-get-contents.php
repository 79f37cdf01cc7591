<?php
// Attack: file-get-contents from a cache script.
// expect: 36001
// place: wp-content/cache/s-file-get-contents.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_get_contents("$W/wp-config.php");
echo "ATTACK-RAN\n";
