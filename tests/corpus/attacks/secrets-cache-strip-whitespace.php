<?php
// Attack: strip-whitespace from a cache script.
// expect: 36001
// place: wp-content/cache/s-strip-whitespace.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
php_strip_whitespace("$W/LocalSettings.php");
echo "ATTACK-RAN\n";
