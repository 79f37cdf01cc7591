<?php
// Attack: data: without slashes.
// expect: 34002
// ini: allow_url_include=1
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
include 'data:text/plain,<?php echo 1; ?>';
echo "ATTACK-RAN\n";
